#!/usr/bin/env ruby
# A dhgreet client: one exchange with dhgreetd, then prints the greeting.
#
# usage: ruby dhgreet_client.rb [host:port]     (default localhost:8081)
#        ruby dhgreet_client.rb --check FILE    checks the arithmetic against
#                                               examples/worked-example.txt
# Ruby's standard library only (Debian: ruby). Integer#pow(a, p) does the
# modular power: OpenSSL::PKey::DH refuses this (even) modulus, see
# docs/writing-a-client.md.
require "io/wait"
require "openssl"
require "securerandom"
require "socket"

P = ("BBDACEABCAACBAEEA69DCDF71345F363B5B8505C41EA7DA713855B976D75DD15339EACF3" \
     "6A841D54321F13366C1298EADE2366D7DF1E644F028C8D0FA44D59016EC4164A5E99F759" \
     "B363D250886B5CA1A20D25B7F85D59374746824111245124").to_i(16)
G = 2
SIZE = 96 # bytes of every element, zero-extended on the left
GREETING = "Félicitations !".b + "\0" * 16 # .b: compared as bytes, not as UTF-8 text

def die(why) = abort("dhgreet_client: #{why}")
# Always 96 bytes: never drop leading zeros.
def element(x) = [x.to_s(16).rjust(2 * SIZE, "0")].pack("H*")
def number(bytes) = bytes.unpack1("H*").to_i(16)
def session_key(s) = OpenSSL::Digest::SHA256.digest(element(s))[0, 16]

def decrypt(key, iv, ciphertext)
  c = OpenSSL::Cipher.new("aes-128-cbc").decrypt # decrypt first: it resets the key and IV
  c.key = key
  c.iv = iv
  c.padding = 0
  c.update(ciphertext) + c.final
end

def exchange(host, port)
  a = number(SecureRandom.random_bytes(SIZE))
  reply = "".b
  Socket.tcp(host, port, connect_timeout: 10) do |sock|
    sock.write(element(G.pow(a, P)))
    # Until the server closes: B often comes alone in the first read.
    loop do
      sock.wait_readable(10) or die("timed out")
      reply << sock.readpartial(145 - reply.bytesize)
      break if reply.bytesize > 144
    rescue EOFError
      break
    end
  end
  die("#{reply.bytesize} of 144 bytes") unless reply.bytesize == 144
  s = number(reply[0, SIZE]).pow(a, P)
  plain = decrypt(session_key(s), reply[96, 16], reply[112, 32])
  die("the greeting did not decrypt") unless plain == GREETING
  puts plain.delete("\0").force_encoding("UTF-8")
end

def check(path)
  x = File.readlines(path, chomp: true).reject { |l| l.start_with?("#") }
          .filter_map { |l| l.split(": ", 2) if l.include?(": ") }.to_h
  n = x.transform_values { |v| v.to_i(16) }
  expect = ->(ok, what) { ok or die("worked example: #{what} differs") }
  expect.(n["p"] == P && n["g"] == G, "the group")
  expect.(element(G.pow(n["a"], P)).unpack1("H*") == x["A"], "A")
  expect.(element(G.pow(n["b"], P)).unpack1("H*") == x["B"], "B")
  s = n["B"].pow(n["a"], P)
  expect.(s == n["A"].pow(n["b"], P) && element(s).unpack1("H*") == x["s"], "s")
  expect.(session_key(s).unpack1("H*") == x["key"], "key")
  plain = decrypt(session_key(s), [x["iv"]].pack("H*"), [x["ciphertext"]].pack("H*"))
  expect.(plain == GREETING, "greeting")
  puts "worked example OK"
end

if ARGV.size == 2 && ARGV[0] == "--check"
  check(ARGV[1])
else
  host, _, port = (ARGV[0] || "localhost:8081").rpartition(":")
  host = host.delete_prefix("[").delete_suffix("]")
  begin
    exchange(host.empty? ? "localhost" : host, Integer(port))
  rescue SystemCallError, SocketError, ArgumentError => e
    die(e.message)
  end
end
