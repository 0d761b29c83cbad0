// examples/worked-example.txt against the real session: the session runs
// over an in-memory stream with the file's b and iv as its random bytes and
// the file's A as the client's message, and must write the file's B, iv and
// ciphertext and log its A, b, B, s and key. The page for client authors
// (docs/writing-a-client.md) shows the same lines.
#include <algorithm>
#include <fstream>
#include <map>
#include <span>
#include <sstream>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <gmpxx.h>
#include <gtest/gtest.h>

#include "exchange/session.h"
#include "fake_stream.h"
#include "harness.h"

namespace dhgreet::testing {
namespace {

const std::string examplePath = std::string(DHGREET_SOURCE_DIR) + "/examples/worked-example.txt";

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// "name: hex" lines; comments and blank lines skipped.
std::map<std::string, std::string> readExample() {
  std::map<std::string, std::string> values;
  std::istringstream in(readFile(examplePath));
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const std::size_t colon = line.find(": ");
    if (colon != std::string::npos) values[line.substr(0, colon)] = line.substr(colon + 2);
  }
  return values;
}

Bytes fromHex(const std::string& hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string decimal(const std::string& hex) { return mpz_class(hex, 16).get_str(10); }

// The session's random bytes: b, then the iv.
Bytes fixedRandom;
std::size_t fixedDrawn = 0;
std::error_code drawFixed(std::span<std::uint8_t> out) {
  if (fixedDrawn + out.size() > fixedRandom.size()) return CryptoErrc::randomFailed;
  std::copy_n(fixedRandom.begin() + static_cast<std::ptrdiff_t>(fixedDrawn), out.size(), out.begin());
  fixedDrawn += out.size();
  return {};
}

TEST(WorkedExample, TheSessionWithItsRandomBytesGivesEveryValue) {
  auto x = readExample();
  for (const char* name : {"p", "g", "a", "A", "b", "B", "s", "key", "iv", "ciphertext", "greeting"})
    ASSERT_EQ(x.count(name), 1u) << "no " << name << " in " << examplePath;
  EXPECT_EQ(mpz_class(x["p"], 16), testModulus());
  EXPECT_EQ(x["g"], "02");
  EXPECT_EQ(fromHex(x["greeting"]), expectedGreeting());
  // The client's side, computed here independently of the session.
  const mpz_class a(x["a"], 16), A(x["A"], 16), B(x["B"], 16);
  mpz_class two = 2, computedA, computedS;
  mpz_powm(computedA.get_mpz_t(), two.get_mpz_t(), a.get_mpz_t(), testModulus().get_mpz_t());
  EXPECT_EQ(computedA, A);
  mpz_powm(computedS.get_mpz_t(), B.get_mpz_t(), a.get_mpz_t(), testModulus().get_mpz_t());
  EXPECT_EQ(computedS, mpz_class(x["s"], 16));

  fixedRandom = fromHex(x["b"]);
  const Bytes iv = fromHex(x["iv"]);
  fixedRandom.insert(fixedRandom.end(), iv.begin(), iv.end());
  fixedDrawn = 0;
  auto script = std::make_shared<StreamScript>();
  script->input = fromHex(x["A"]);
  ASSERT_EQ(script->input.size(), 96u);
  LogCapture capture;
  asio::io_context context;
  asio::co_spawn(context, runSession(FakeStream(context.get_executor(), script), drawFixed, fakeStreamSettings, true),
                 asio::detached);
  context.run();

  EXPECT_EQ(fixedDrawn, fixedRandom.size());
  Bytes expected = fromHex(x["B"]);
  for (const char* name : {"iv", "ciphertext"}) {
    const Bytes part = fromHex(x[name]);
    expected.insert(expected.end(), part.begin(), part.end());
  }
  EXPECT_EQ(script->written, expected);
  const std::vector<std::string> log = {"A: " + decimal(x["A"]), "Secret b " + decimal(x["b"]),
                                        "B: " + decimal(x["B"]), "s: " + decimal(x["s"]), "Key: " + x["key"]};
  EXPECT_EQ(capture.messages(), log);
}

TEST(WorkedExample, TheClientAuthorsPageShowsTheSameValues) {
  const std::string pagePath = std::string(DHGREET_SOURCE_DIR) + "/docs/writing-a-client.md";
  const std::string page = readFile(pagePath);
  ASSERT_FALSE(page.empty()) << "cannot read " << pagePath;
  std::istringstream in(readFile(examplePath));
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    EXPECT_NE(page.find("\n" + line + "\n"), std::string::npos) << pagePath << " lacks: " << line;
  }
}

}  // namespace
}  // namespace dhgreet::testing
