#include "crypto/seal.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "reference.h"

namespace dhgreet {
namespace {

using testing::Bytes;

Number numberFromHex(const char* digits) { return Number::fromHex(digits); }

// Keys and ciphertexts computed outside this code (Python's hashlib and the
// openssl command), for IV 00 01 .. 0f.
TEST(Seal, KnownAnswers) {
  struct Case {
    const char* s;
    const char* key;
    const char* sealed;
  };
  const Case cases[] = {
      {"0", "2ea9ab9198d1638007400cd2c3bef1cc", "77c1b8f50943161a909df8eb80299ba339b27c069c8f1a445189a6e76193d226"},
      {"1", "b83349f8a55a7e8c46b8620ab012c6e1", "cd1d57bb234741fe6f8b3fcd2943e224aa2d5653ba86656d3e1590dc0716cb6c"},
      {"3f5689b3dd2223df31a9925f53d2996a83e3ecffa9529cecaeb57b8640ed46a2f81cd3eb9debc89124d87e6bb7f2275b6a"
       "433a34b1560b9957b01e3e5a3814a3554c887c7e89e5764cd5fe885cdc541",
       "f7be858b1bf18a9f88c723c0d5033717", "2d2889407d2af505ee5da63d11071285920e9dc3ccaa05ef1b8492802bd50e4d"},
  };
  Iv iv;
  for (std::size_t i = 0; i < iv.size(); ++i) iv[i] = static_cast<std::uint8_t>(i);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.s);
    Key key;
    ASSERT_FALSE(deriveKey(numberFromHex(c.s), &key));
    EXPECT_EQ(toHex(key).view(), c.key);

    Cipher cipher;
    ASSERT_FALSE(cipher.setKey(key));
    Sealed sealed;
    ASSERT_FALSE(cipher.seal(iv, greeting, &sealed));
    EXPECT_EQ(toHex(sealed).view(), c.sealed);

    // Both ways back to the greeting: "Félicitations !" and 16 zero bytes,
    // as the independent client spells it.
    const Bytes want = testing::expectedGreeting();
    EXPECT_EQ(std::string(want.begin(), want.begin() + 16), "F\xC3\xA9licitations !");
    Bytes key16(key.begin(), key.end());
    EXPECT_EQ(testing::cbcDecrypt(key16, Bytes(iv.begin(), iv.end()), Bytes(sealed.begin(), sealed.end())), want);
    Cipher opener(Cipher::Direction::decrypt);
    SecretBytes<greetingBytes> plain;
    ASSERT_FALSE(opener.setKey(key));
    ASSERT_FALSE(opener.open(iv, sealed, &plain));
    EXPECT_EQ(Bytes(plain.begin(), plain.end()), want);
  }
}

// The server's reused context: the same known answers from one sealer, its
// key changed between them, and from each thread's sealer at once.
TEST(Seal, ReusedSealerKnownAnswers) {
  struct Case {
    const char* key;
    const char* sealed;
  };
  const Case cases[] = {
      {"2ea9ab9198d1638007400cd2c3bef1cc", "77c1b8f50943161a909df8eb80299ba339b27c069c8f1a445189a6e76193d226"},
      {"b83349f8a55a7e8c46b8620ab012c6e1", "cd1d57bb234741fe6f8b3fcd2943e224aa2d5653ba86656d3e1590dc0716cb6c"},
      {"f7be858b1bf18a9f88c723c0d5033717", "2d2889407d2af505ee5da63d11071285920e9dc3ccaa05ef1b8492802bd50e4d"},
  };
  Iv iv;
  for (std::size_t i = 0; i < iv.size(); ++i) iv[i] = static_cast<std::uint8_t>(i);
  auto keyOf = [](const char* digits) {
    const Number n = Number::fromHex(digits);
    Key key;
    for (std::size_t i = 0; i < keyBytes; ++i) key[keyBytes - 1 - i] = static_cast<std::uint8_t>(n.limb[i / 8] >> (8 * (i % 8)));
    return key;
  };
  GreetingSealer sealer;
  for (int round = 0; round < 2; ++round)
    for (const Case& c : cases) {
      SCOPED_TRACE(c.key);
      Sealed sealed;
      ASSERT_FALSE(sealer.seal(keyOf(c.key), iv, &sealed));
      EXPECT_EQ(toHex(sealed).view(), c.sealed);
    }

  std::vector<int> wrong(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        const Case& c = cases[(i + t) % 3];
        Sealed sealed;
        if (sealGreeting(keyOf(c.key), iv, &sealed) || toHex(sealed).view() != c.sealed) ++wrong[t];
      }
      releaseThreadSealer();  // as every thread that seals does when it is done
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

// Between seals the context holds the all-zero key: a zero block encrypted
// with it under a zero IV gives AES-128 of zeros under the zero key
// (66e94bd4..., the openssl command's answer), not the session key's.
TEST(Seal, ReusedSealerForgetsTheKeyAfterEachSeal) {
  GreetingSealer sealer;
  EXPECT_EQ(sealer.context(), nullptr);
  Key key;
  for (std::size_t i = 0; i < keyBytes; ++i) key[i] = static_cast<std::uint8_t>(0xa5 ^ i);
  Iv iv{};
  Sealed sealed;
  ASSERT_FALSE(sealer.seal(key, iv, &sealed));
  ASSERT_NE(sealer.context(), nullptr);
  const Iv zeroIv{};
  const std::uint8_t zeros[16] = {};
  std::uint8_t block[16];
  int written = 0;
  ASSERT_EQ(EVP_CipherInit_ex(sealer.context(), nullptr, nullptr, nullptr, zeroIv.data(), -1), 1);
  ASSERT_EQ(EVP_CipherUpdate(sealer.context(), block, &written, zeros, sizeof zeros), 1);
  ASSERT_EQ(written, 16);
  EXPECT_EQ(toHex(block).view(), "66e94bd4ef8a2c3b884cfa59ca342b2e");
  // And the next seal is the session key's again.
  Sealed again;
  ASSERT_FALSE(sealer.seal(key, iv, &again));
  EXPECT_EQ(again, sealed);
}

TEST(Seal, CipherWithoutKeyFailsBothWays) {
  Iv iv{};
  Cipher sealer;
  Sealed sealed;
  EXPECT_TRUE(sealer.seal(iv, greeting, &sealed));
  Cipher opener(Cipher::Direction::decrypt);
  SecretBytes<greetingBytes> plain;
  EXPECT_TRUE(opener.open(iv, sealed, &plain));
}

}  // namespace
}  // namespace dhgreet
