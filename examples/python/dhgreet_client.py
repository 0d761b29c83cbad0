#!/usr/bin/env python3
"""A dhgreet client: one exchange with dhgreetd, then prints the greeting.

usage: dhgreet_client.py [host:port]      (default localhost:8081)
       dhgreet_client.py --check FILE     checks the arithmetic against
                                          examples/worked-example.txt

Python 3 and the cryptography package (Debian: python3-cryptography) for
AES; everything else is the standard library.
"""
import hashlib
import secrets
import socket
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

P = int(
    "BBDACEABCAACBAEEA69DCDF71345F363B5B8505C41EA7DA713855B976D75DD15339EACF3"
    "6A841D54321F13366C1298EADE2366D7DF1E644F028C8D0FA44D59016EC4164A5E99F759"
    "B363D250886B5CA1A20D25B7F85D59374746824111245124", 16)
G = 2
SIZE = 96  # bytes of every element, zero-extended on the left
GREETING = "Félicitations !".encode() + bytes(16)


def element(x):
    return x.to_bytes(SIZE, "big")  # always 96 bytes: never drop leading zeros


def session_key(s):
    return hashlib.sha256(element(s)).digest()[:16]


def decrypt(key, iv, ciphertext):
    d = Cipher(algorithms.AES(key), modes.CBC(iv)).decryptor()  # no padding
    return d.update(ciphertext) + d.finalize()


def exchange(host, port):
    a = int.from_bytes(secrets.token_bytes(SIZE), "big")
    with socket.create_connection((host, port), timeout=10) as sock:
        sock.sendall(element(pow(G, a, P)))
        reply = b""
        # Until the server closes: B often comes alone in the first recv.
        # Never more than 145 bytes: one past the reply is already wrong.
        while len(reply) <= 144 and (chunk := sock.recv(145 - len(reply))):
            reply += chunk
    if len(reply) != 144:
        sys.exit(f"dhgreet_client: {len(reply)} of 144 bytes")
    s = pow(int.from_bytes(reply[:SIZE], "big"), a, P)
    plain = decrypt(session_key(s), reply[96:112], reply[112:])
    if plain != GREETING:
        sys.exit("dhgreet_client: the greeting did not decrypt")
    print(plain.rstrip(b"\0").decode())


def check(path):
    x = dict(line.split(": ", 1) for line in open(path).read().splitlines() if ": " in line and line[0] != "#")
    n = {k: int(v, 16) for k, v in x.items()}
    assert n["p"] == P and n["g"] == G
    assert element(pow(G, n["a"], P)).hex() == x["A"]
    assert element(pow(G, n["b"], P)).hex() == x["B"]
    s = pow(n["B"], n["a"], P)
    assert s == pow(n["A"], n["b"], P) and element(s).hex() == x["s"]
    assert session_key(s).hex() == x["key"]
    assert decrypt(session_key(s), bytes.fromhex(x["iv"]), bytes.fromhex(x["ciphertext"])) == GREETING
    print("worked example OK")


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--check":
        check(sys.argv[2])
    else:
        host, _, port = (sys.argv[1] if len(sys.argv) > 1 else "localhost:8081").rpartition(":")
        exchange(host.strip("[]") or "localhost", int(port))
