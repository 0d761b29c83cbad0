/* A dhgreet client: one exchange with dhgreetd, then prints the greeting.
 *
 * usage: dhgreet_client [host:port]      (default localhost:8081)
 *        dhgreet_client --check FILE     checks the arithmetic against
 *                                        examples/worked-example.txt
 * C11 and OpenSSL's libcrypto (Debian: libssl-dev), on POSIX sockets:
 *   cc -O2 -o dhgreet_client dhgreet_client.c -lcrypto
 *
 * Plain BN_mod_exp: the modulus is even, and OpenSSL's constant-time
 * paths refuse it (BN_mod_exp_mont_consttime wants an odd modulus, and an
 * exponent marked BN_FLG_CONSTTIME makes BN_mod_exp fail). EVP's default
 * PKCS#7 padding is turned off: the 32 bytes are two whole blocks with no
 * padding.
 */
#define _POSIX_C_SOURCE 200809L
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#define SIZE 96 /* bytes of every element, zero-extended on the left */

static const char modulus_hex[] =
    "BBDACEABCAACBAEEA69DCDF71345F363B5B8505C41EA7DA713855B976D75DD15339EACF3"
    "6A841D54321F13366C1298EADE2366D7DF1E644F028C8D0FA44D59016EC4164A5E99F759"
    "B363D250886B5CA1A20D25B7F85D59374746824111245124";
static const unsigned char greeting[32] = "F\xC3\xA9licitations !"; /* 16 zero bytes follow */

static int fail(const char *what) {
  fprintf(stderr, "dhgreet_client: %s\n", what);
  return 1;
}

/* x as exactly 96 bytes: BN_bn2binpad zero-extends, where BN_bn2bin would
 * drop leading zeros. */
static int element(const BIGNUM *x, unsigned char out[SIZE]) { return BN_bn2binpad(x, out, SIZE) == SIZE; }

/* key = the first 16 bytes of SHA-256 over the 96 bytes of s. */
static int session_key(const BIGNUM *s, unsigned char key[16]) {
  unsigned char bytes[SIZE], digest[32];
  int ok = element(s, bytes) && EVP_Digest(bytes, SIZE, digest, NULL, EVP_sha256(), NULL);
  if (ok) memcpy(key, digest, 16);
  OPENSSL_cleanse(bytes, sizeof bytes);
  OPENSSL_cleanse(digest, sizeof digest);
  return ok;
}

/* AES-128-CBC, no padding: 32 bytes in, 32 out. */
static int decrypt(const unsigned char key[16], const unsigned char iv[16], const unsigned char in[32],
                   unsigned char out[32]) {
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  int n = 0, last = 0;
  int ok = ctx && EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), NULL, key, iv) &&
           EVP_CIPHER_CTX_set_padding(ctx, 0) && /* on by default: then every reply fails */
           EVP_DecryptUpdate(ctx, out, &n, in, 32) && EVP_DecryptFinal_ex(ctx, out + n, &last) &&
           n + last == 32;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

/* Connects to host:port ("[v6]:port" too); -1 on failure. */
static int dial(const char *address) {
  char host[256];
  const char *colon = strrchr(address, ':');
  if (!colon || (size_t)(colon - address) >= sizeof host) return -1;
  memcpy(host, address, colon - address);
  host[colon - address] = '\0';
  char *name = host;
  if (name[0] == '[' && name[strlen(name) - 1] == ']') {
    name[strlen(name) - 1] = '\0';
    ++name;
  }
  struct addrinfo hints = {.ai_socktype = SOCK_STREAM}, *found = NULL;
  if (getaddrinfo(*name ? name : "localhost", colon + 1, &hints, &found) != 0) return -1;
  int sock = -1;
  for (struct addrinfo *ai = found; ai && sock < 0; ai = ai->ai_next) {
    sock = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (sock < 0) continue;
    struct timeval limit = {.tv_sec = 10};
    if (setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
        setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0 ||
        connect(sock, ai->ai_addr, ai->ai_addrlen) != 0) {
      close(sock);
      sock = -1;
    }
  }
  freeaddrinfo(found);
  return sock;
}

static int exchange(const char *address) {
  unsigned char secret[SIZE], message[SIZE], reply[145], key[16], plain[32];
  BN_CTX *ctx = BN_CTX_new();
  BIGNUM *p = NULL, *g = BN_new(), *a = BN_secure_new(), *A = BN_new(), *B = BN_new(), *s = BN_secure_new();
  const char *error = "out of memory";
  int sock = -1;
  size_t got = 0;
  if (!ctx || !g || !a || !A || !B || !s || !BN_hex2bn(&p, modulus_hex) || !BN_set_word(g, 2)) goto done;
  error = "no random bytes";
  if (RAND_bytes(secret, SIZE) != 1 || !BN_bin2bn(secret, SIZE, a)) goto done;
  error = "arithmetic failed";
  if (!BN_mod_exp(A, g, a, p, ctx) || !element(A, message)) goto done;
  error = "cannot connect";
  if ((sock = dial(address)) < 0) goto done;
  error = "cannot send";
  for (size_t sent = 0; sent < SIZE;) {
    ssize_t n = send(sock, message + sent, SIZE - sent, MSG_NOSIGNAL);
    if (n <= 0) goto done;
    sent += (size_t)n;
  }
  /* Until the server closes: B often comes alone in the first recv. */
  error = "read failed";
  for (;;) {
    ssize_t n = recv(sock, reply + got, sizeof reply - got, 0);
    if (n < 0) goto done;
    if (n == 0) break;
    got += (size_t)n;
    if (got == sizeof reply) break;
  }
  error = "not 144 bytes before the close";
  if (got != 144) goto done;
  error = "arithmetic failed";
  if (!BN_bin2bn(reply, SIZE, B) || !BN_mod_exp(s, B, a, p, ctx) || !session_key(s, key) ||
      !decrypt(key, reply + 96, reply + 112, plain))
    goto done;
  error = "the greeting did not decrypt";
  if (memcmp(plain, greeting, 32) != 0) goto done;
  error = NULL;
  printf("%s\n", (const char *)plain); /* the 16 zero bytes end the string */
done:
  if (sock >= 0) close(sock);
  OPENSSL_cleanse(secret, sizeof secret);
  OPENSSL_cleanse(key, sizeof key);
  BN_free(p);
  BN_free(g);
  BN_clear_free(a);
  BN_free(A);
  BN_free(B);
  BN_clear_free(s);
  BN_CTX_free(ctx);
  return error ? fail(error) : 0;
}

/* One line of the worked example: its name and its hexadecimal value. */
struct line {
  char name[16];
  char hex[200];
};

static const char *find(const struct line *lines, int count, const char *name) {
  for (int i = 0; i < count; ++i)
    if (strcmp(lines[i].name, name) == 0) return lines[i].hex;
  return "";
}

static int hex_of(const BIGNUM *x, char out[2 * SIZE + 1]) {
  unsigned char bytes[SIZE];
  if (!element(x, bytes)) return 0;
  for (int i = 0; i < SIZE; ++i) sprintf(out + 2 * i, "%02x", bytes[i]);
  return 1;
}

static int check(const char *path) {
  FILE *file = fopen(path, "r");
  if (!file) return fail("cannot open the worked example");
  struct line lines[16];
  int count = 0;
  char text[512];
  while (count < 16 && fgets(text, sizeof text, file)) {
    char *sep = strstr(text, ": ");
    if (text[0] == '#' || !sep || (size_t)(sep - text) >= sizeof lines[0].name) continue;
    *sep = '\0';
    memcpy(lines[count].name, text, (size_t)(sep - text) + 1);
    snprintf(lines[count].hex, sizeof lines[count].hex, "%.*s", (int)strcspn(sep + 2, "\r\n"), sep + 2);
    ++count;
  }
  fclose(file);

  const char *names[] = {"p", "g", "a", "A", "b", "B"};
  BIGNUM *n[6] = {0}, *p = NULL, *x = BN_new(), *s = BN_new(), *t = BN_new();
  BN_CTX *ctx = BN_CTX_new();
  unsigned char key[16], iv[16], in[32], plain[32];
  char hex[2 * SIZE + 1], key_hex[33];
  const char *wrong = "out of memory";
  if (!ctx || !x || !s || !t || !BN_hex2bn(&p, modulus_hex)) goto done;
  wrong = "a value is missing";
  for (int i = 0; i < 6; ++i)
    if (!BN_hex2bn(&n[i], find(lines, count, names[i]))) goto done;
  wrong = "iv or ciphertext";
  long got = 0;
  unsigned char *bytes = OPENSSL_hexstr2buf(find(lines, count, "iv"), &got);
  if (!bytes || got != 16) { OPENSSL_free(bytes); goto done; }
  memcpy(iv, bytes, 16);
  OPENSSL_free(bytes);
  bytes = OPENSSL_hexstr2buf(find(lines, count, "ciphertext"), &got);
  if (!bytes || got != 32) { OPENSSL_free(bytes); goto done; }
  memcpy(in, bytes, 32);
  OPENSSL_free(bytes);

  wrong = "p or g";
  if (BN_cmp(n[0], p) != 0 || !BN_is_word(n[1], 2)) goto done;
  wrong = "A";
  if (!BN_mod_exp(x, n[1], n[2], p, ctx) || !hex_of(x, hex) || strcmp(hex, find(lines, count, "A")) != 0) goto done;
  wrong = "B";
  if (!BN_mod_exp(x, n[1], n[4], p, ctx) || !hex_of(x, hex) || strcmp(hex, find(lines, count, "B")) != 0) goto done;
  wrong = "s";
  if (!BN_mod_exp(s, n[5], n[2], p, ctx) || !BN_mod_exp(t, n[3], n[4], p, ctx) || BN_cmp(s, t) != 0 ||
      !hex_of(s, hex) || strcmp(hex, find(lines, count, "s")) != 0)
    goto done;
  wrong = "key";
  if (!session_key(s, key)) goto done;
  for (int i = 0; i < 16; ++i) sprintf(key_hex + 2 * i, "%02x", key[i]);
  if (strcmp(key_hex, find(lines, count, "key")) != 0) goto done;
  wrong = "greeting";
  if (!decrypt(key, iv, in, plain) || memcmp(plain, greeting, 32) != 0) goto done;
  wrong = NULL;
  printf("worked example OK\n");
done:
  for (int i = 0; i < 6; ++i) BN_free(n[i]);
  BN_free(p);
  BN_free(x);
  BN_free(s);
  BN_free(t);
  BN_CTX_free(ctx);
  if (!wrong) return 0;
  fprintf(stderr, "dhgreet_client: worked example: %s differs\n", wrong);
  return 1;
}

int main(int argc, char **argv) {
  if (argc == 3 && strcmp(argv[1], "--check") == 0) return check(argv[2]);
  if (argc <= 2) return exchange(argc == 2 ? argv[1] : "localhost:8081");
  return fail("usage: dhgreet_client [host:port] | --check FILE");
}
