// The example clients of examples/ (Python, Node, Java, Ruby, PHP, C, Go,
// Rust) against the real server, and each one's own check of the worked
// example.
// A client whose interpreter or compiler was not found at configure time is
// skipped.
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace dhgreet::testing {
namespace {

struct ExampleClient {
  const char* name;
  std::string program;  // the interpreter or the compiled client; empty when not found
  std::string script;   // empty for a compiled client
};

const std::string examples = std::string(DHGREET_SOURCE_DIR) + "/examples/";
const ExampleClient clients[] = {
    {"python", DHGREET_PYTHON3, examples + "python/dhgreet_client.py"},
    {"node", DHGREET_NODE, examples + "node/dhgreet-client.mjs"},
    {"java", DHGREET_JAVA, examples + "java/DhgreetClient.java"},
    {"ruby", DHGREET_RUBY, examples + "ruby/dhgreet_client.rb"},
    {"php", DHGREET_PHP, examples + "php/dhgreet_client.php"},
    {"c", DHGREET_C_CLIENT, ""},
    {"go", DHGREET_GO_CLIENT, ""},
    {"rust", DHGREET_RUST_CLIENT, ""},
};

// The client's arguments, after the script for an interpreted one.
std::vector<std::string> arguments(const ExampleClient& client, std::initializer_list<std::string> rest) {
  std::vector<std::string> args;
  if (!client.script.empty()) args.push_back(client.script);
  args.insert(args.end(), rest);
  return args;
}

void PrintTo(const ExampleClient& client, std::ostream* out) { *out << client.name; }

class Examples : public ::testing::TestWithParam<ExampleClient> {};

TEST_P(Examples, GreetFromTheRealServerAndPassTheWorkedExample) {
  const ExampleClient& client = GetParam();
  if (client.program.empty()) GTEST_SKIP() << client.name << " not found when the build was configured";
  Server server;
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    ProgramRun run = runProgram(client.program, arguments(client, {"127.0.0.1:" + std::to_string(server.port())}), 60s);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "F\xC3\xA9licitations !\n") << run.err;
  }
  // One "B:" line per exchange and nothing else: no read failed.
  std::vector<std::string> log = server.messages(2);
  ASSERT_EQ(log.size(), 2u);
  for (const std::string& line : log) EXPECT_EQ(line.rfind("B: ", 0), 0u) << line;

  ProgramRun check = runProgram(client.program, arguments(client, {"--check", examples + "worked-example.txt"}), 60s);
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_EQ(check.out, "worked example OK\n") << check.err;
}

INSTANTIATE_TEST_SUITE_P(Clients, Examples, ::testing::ValuesIn(clients),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace dhgreet::testing
