// The exchange computed independently of the code under test: the modulus
// read from its digits with GMP's C++ interface, plain mpz_powm, and
// OpenSSL's EVP calls used directly. Tests and fuzzers check the server
// against these. Misuse (a value above 2^768) and libcrypto failures throw
// std::runtime_error, which a test reports and a fuzzer turns into a crash.
#ifndef DHGREET_TESTS_TESTING_REFERENCE_H_
#define DHGREET_TESTS_TESTING_REFERENCE_H_

#include <cstdint>
#include <string>
#include <vector>

#include <gmpxx.h>

#include "crypto/group.h"

namespace dhgreet::testing {

using Bytes = std::vector<std::uint8_t>;

// p, read from its digits here rather than taken from the code under test.
const mpz_class& testModulus();
// x as 96 big-endian bytes; x must be below 2^768.
Bytes encode96(const mpz_class& x);
mpz_class decode(const Bytes& bytes);
std::string decimal(const mpz_class& x);
std::string hex(const Bytes& bytes);
// First 16 bytes of SHA-256 of the 96-byte encoding of s.
Bytes keyFor(const mpz_class& s);
// AES-128-CBC without padding, with OpenSSL's EVP interface directly.
Bytes cbcDecrypt(const Bytes& key, const Bytes& iv, const Bytes& sealed);
Bytes cbcEncrypt(const Bytes& key, const Bytes& iv, const Bytes& plain);
// "Félicitations !" and 16 zero bytes.
Bytes expectedGreeting();

// Between the code's Number and GMP's integers, through the 96-byte
// encoding; x must be below 2^768.
Number toNumber(const mpz_class& x);
mpz_class toMpz(const Number& x);

}  // namespace dhgreet::testing

#endif  // DHGREET_TESTS_TESTING_REFERENCE_H_
