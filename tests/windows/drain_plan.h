// What dhgreetd-drain (drain_request.cc) does with what Windows tells it:
// which processes it asks to drain, and the lines that say what it did and
// what it could not tell. Plain C++, so that its unit test runs on every
// platform; the Windows calls stay in drain_request.cc.
#ifndef DHGREET_TESTS_WINDOWS_DRAIN_PLAN_H_
#define DHGREET_TESTS_WINDOWS_DRAIN_PLAN_H_

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace dhgreet::drain {

// The TCP port of the command line, 1 to 65535 in decimal digits; nothing
// for anything else.
std::optional<unsigned> parsePort(const std::string& text);

// What the system's TCP table says of the listeners on the port.
struct Listeners {
  bool read = true;          // false: neither table (IPv4, IPv6) could be read
  std::string error;         // why, when not read
  std::vector<unsigned long> owners;  // one per listening socket; 0 where the table names no owner (Wine)
};

// A running process, as the system's process list names it.
struct Process {
  unsigned long pid;
  std::string name;  // its executable's file name ("dhgreetd.exe")
};

// What a drain request to one process gave.
struct Answer {
  enum Kind { asked, noDrainEvent, failed } kind;
  std::string error;  // the error's description, when failed
};

struct Report {
  int status;                    // 0: every process it meant to ask was asked; else 1
  std::vector<std::string> out;  // what it did (standard output)
  std::vector<std::string> err;  // what it did not do and what it could not tell (standard error)
};

// Asks the processes that listen on `port` to drain, by `request`: the
// owners that the table names, and nothing else. Where it names none (Wine
// names none), only the one dhgreetd.exe among `processes` when there is
// exactly one, and it says that it could not tell whether that one listens
// on the port; with none or several running it asks none.
Report drainPort(unsigned port, const Listeners& listeners, const std::vector<Process>& processes,
                 const std::function<Answer(unsigned long)>& request);

}  // namespace dhgreet::drain

#endif  // DHGREET_TESTS_WINDOWS_DRAIN_PLAN_H_
