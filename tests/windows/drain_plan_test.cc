// dhgreetd-drain's choices: it asks the process the TCP table names and no
// other, and where the table names none (Wine) only a lone dhgreetd.exe,
// saying what it could not tell. The Wine check runs the tool itself, on
// Wine's table alone; these cases cover what only Windows' table gives.
#include "drain_plan.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace dhgreet::drain {
namespace {

// Hands drainPort made-up listener tables and process lists, with Fake answering in place of real
// processes, and checks the ids asked, the exit status and both outputs; parsePort is tested on
// its own. This list is shared by the cases and never changed, while each case starts with a new
// Fake, so no asked ids carry over. Processes 100 and 200 differ in letter case but both count as
// servers.
const std::vector<Process> processes = {
    {4, "System"}, {100, "dhgreetd.exe"}, {200, "DHGREETD.EXE"}, {300, "python.exe"}};

// Answers as the processes above would: the two servers have a drain
// event, the others none.
struct Fake {
  // Keeps order and repeats, so a process asked twice would show as {200, 200} and fail against an
  // expected {200}.
  std::vector<unsigned long> asked;
  std::map<unsigned long, Answer> answers = {{100, {Answer::asked, {}}}, {200, {Answer::asked, {}}}};
  Answer operator()(unsigned long pid) {
    asked.push_back(pid);
    auto found = answers.find(pid);
    // A process without an entry, such as 300, answers as one that has no drain event.
    return found != answers.end() ? found->second : Answer{Answer::noDrainEvent, {}};
  }
};

// Ends every line with a newline, so an empty list gives "" while a list holding one empty line
// gives "\n", and the two stay distinct.
std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

TEST(DrainTool, AsksOnlyWhatTheTableNamesOrALoneServer) {
  struct Case {
    const char* what;
    // In order: whether the table was read, the error if not, and the owners of the port's
    // listeners, one per socket.
    Listeners listeners;
    std::vector<Process> running;
    // The exact ids expected, in order; empty means that no process may be asked.
    std::vector<unsigned long> asked;
    int status;
    std::vector<std::string> out, err;
  };
  const std::string p = "dhgreetd-drain: ";
  const std::string untold = ": the system's TCP table names no owner (Wine's names none)";
  // An owner of 0 stands for a listener whose owner the table does not name. It may repeat, as in
  // {0, 0} for two sockets, and still leads to one request at most.
  const Case cases[] = {
      {"the named owner alone, once for its IPv4 and IPv6 sockets", {true, {}, {200, 200}}, processes, {200}, 0,
       {p + "asked DHGREETD.EXE (process 200), listening on TCP port 8081, to drain"}, {}},
      {"another program holds the port", {true, {}, {300}}, processes, {300}, 1, {},
       {p + "TCP port 8081 is held by python.exe (process 300), which has no drain event (not a dhgreetd.exe): "
            "nothing drained"}},
      {"nothing listens", {true, {}, {}}, processes, {}, 1, {}, {p + "nothing listens on TCP port 8081: nothing drained"}},
      {"no table", {false, "Access is denied.", {}}, processes, {}, 1, {},
       {p + "nothing drained",
        p + "could not tell what listens on TCP port 8081: the system's TCP table could not be read (Access is denied.)"}},
      {"no owner named, two servers", {true, {}, {0}}, processes, {}, 1, {},
       {p + "2 dhgreetd.exe run (processes 100, 200): nothing drained",
        p + "could not tell which process listens on TCP port 8081" + untold}},
      {"no owner named, one server", {true, {}, {0, 0}}, {{100, "dhgreetd.exe"}, {300, "python.exe"}}, {100}, 0,
       {p + "asked dhgreetd.exe (process 100), the only dhgreetd.exe running, to drain"},
       {p + "could not tell whether that dhgreetd.exe is the one listening on TCP port 8081" + untold}},
      {"no owner named, no server", {true, {}, {0}}, {{300, "python.exe"}}, {}, 1, {},
       {p + "no dhgreetd.exe runs: nothing drained", p + "could not tell which process listens on TCP port 8081" + untold}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fake fake;
    // std::ref lets the calls record into this fake; a copy would leave fake.asked empty here.
    const Report report = drainPort(8081, c.listeners, c.running, std::ref(fake));
    EXPECT_EQ(fake.asked, c.asked);
    EXPECT_EQ(report.status, c.status);
    EXPECT_EQ(joined(report.out), joined(c.out));
    EXPECT_EQ(joined(report.err), joined(c.err));
  }
}

TEST(DrainTool, AFailedRequestIsSaidWithItsError) {
  Fake fake;
  // Replaces the default answer for 100 only; the error text must come back at the end of the
  // message.
  fake.answers[100] = {Answer::failed, "Access is denied."};
  const Report report = drainPort(18181, {true, {}, {100}}, processes, std::ref(fake));
  EXPECT_EQ(report.status, 1);
  EXPECT_TRUE(report.out.empty());
  EXPECT_EQ(joined(report.err),
            "dhgreetd-drain: could not ask dhgreetd.exe (process 100), listening on TCP port 18181, to drain: "
            "Access is denied.\n");
}

TEST(DrainTool, ThePortIsOneToSixtyFiveThousandFiveHundredThirtyFive) {
  // Covers both sides of the range (0 and 65536), signs, a leading space, trailing text,
  // hexadecimal and too many digits.
  for (const char* bad : {"", "0", "65536", "99999", "-1", "+81", "8081x", " 8081", "0x50", "123456"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parsePort(bad));
  }
  EXPECT_EQ(parsePort("1"), 1u);
  // A leading zero is accepted and the number is still read as decimal.
  EXPECT_EQ(parsePort("08081"), 8081u);
  EXPECT_EQ(parsePort("65535"), 65535u);
}

}  // namespace
}  // namespace dhgreet::drain
