<?php
// A dhgreet client: one exchange with dhgreetd, then prints the greeting.
//
// usage: php dhgreet_client.php [host:port]     (default localhost:8081)
//        php dhgreet_client.php --check FILE    checks the arithmetic against
//                                               examples/worked-example.txt
// PHP's own hash() for SHA-256, its openssl extension (Debian: php-cli) for
// AES and its gmp extension (Debian: php-gmp) for the modular power:
// openssl_pkey_new refuses this (even) modulus, see docs/writing-a-client.md.

const P = "0xBBDACEABCAACBAEEA69DCDF71345F363B5B8505C41EA7DA713855B976D75DD15339EACF3"
    . "6A841D54321F13366C1298EADE2366D7DF1E644F028C8D0FA44D59016EC4164A5E99F759"
    . "B363D250886B5CA1A20D25B7F85D59374746824111245124";
const G = 2;
const SIZE = 96; // bytes of every element, zero-extended on the left
define("GREETING", "Félicitations !" . str_repeat("\0", 16)); // a PHP string is bytes

function fail(string $why): never
{
    fwrite(STDERR, "dhgreet_client: $why\n");
    exit(1);
}

// Always 96 bytes: never drop leading zeros.
function element(GMP $x): string
{
    return str_pad(gmp_export($x), SIZE, "\0", STR_PAD_LEFT);
}

function session_key(GMP $s): string
{
    return substr(hash("sha256", element($s), true), 0, 16);
}

function decrypt(string $key, string $iv, string $ciphertext): string|false
{
    // OPENSSL_ZERO_PADDING means no padding at all; without it OpenSSL
    // expects PKCS#7 padding and the decryption fails.
    return openssl_decrypt($ciphertext, "aes-128-cbc", $key, OPENSSL_RAW_DATA | OPENSSL_ZERO_PADDING, $iv);
}

function exchange(string $address): void
{
    $a = gmp_import(random_bytes(SIZE));
    $sock = @stream_socket_client("tcp://$address", $errno, $error, 10) or fail($error);
    stream_set_timeout($sock, 10);
    fwrite($sock, element(gmp_powm(G, $a, P))) === SIZE or fail("cannot send");
    // Until the server closes: one fread returns what one read gives, often B alone.
    $reply = "";
    while (!feof($sock) && strlen($reply) <= 144) {
        $chunk = fread($sock, 145 - strlen($reply));
        if ($chunk === false || stream_get_meta_data($sock)["timed_out"]) fail("timed out");
        $reply .= $chunk;
    }
    fclose($sock);
    strlen($reply) === 144 or fail(strlen($reply) . " of 144 bytes");
    $s = gmp_powm(gmp_import(substr($reply, 0, SIZE)), $a, P);
    $plain = decrypt(session_key($s), substr($reply, 96, 16), substr($reply, 112));
    $plain === GREETING or fail("the greeting did not decrypt");
    echo rtrim($plain, "\0"), "\n";
}

function check(string $path): void
{
    $x = [];
    foreach (file($path, FILE_IGNORE_NEW_LINES) as $line) {
        if ($line !== "" && $line[0] !== "#" && str_contains($line, ": ")) {
            [$name, $value] = explode(": ", $line, 2);
            $x[$name] = $value;
        }
    }
    $n = fn($name) => gmp_init($x[$name], 16);
    $expect = fn($ok, $what) => $ok or fail("worked example: $what differs");
    $expect($n("p") == gmp_init(P) && $n("g") == G, "the group");
    $expect(bin2hex(element(gmp_powm(G, $n("a"), P))) === $x["A"], "A");
    $expect(bin2hex(element(gmp_powm(G, $n("b"), P))) === $x["B"], "B");
    $s = gmp_powm($n("B"), $n("a"), P);
    $expect($s == gmp_powm($n("A"), $n("b"), P) && bin2hex(element($s)) === $x["s"], "s");
    $expect(bin2hex(session_key($s)) === $x["key"], "key");
    $plain = decrypt(session_key($s), hex2bin($x["iv"]), hex2bin($x["ciphertext"]));
    $expect($plain === GREETING, "greeting");
    echo "worked example OK\n";
}

if ($argc === 3 && $argv[1] === "--check") {
    check($argv[2]);
} else {
    exchange($argv[1] ?? "localhost:8081");
}
