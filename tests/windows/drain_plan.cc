#include "drain_plan.h"

#include <algorithm>
#include <cctype>

namespace dhgreet::drain {
namespace {

const std::string tool = "dhgreetd-drain: ";

bool isServer(const std::string& name) {
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower == "dhgreetd.exe";
}

std::string nameOf(unsigned long pid, const std::vector<Process>& processes) {
  for (const Process& process : processes)
    if (process.pid == pid) return process.name + " (process " + std::to_string(pid) + ")";
  return "process " + std::to_string(pid);
}

}  // namespace

std::optional<unsigned> parsePort(const std::string& text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port == 0 || port > 65535) return std::nullopt;
  return port;
}

Report drainPort(unsigned port, const Listeners& listeners, const std::vector<Process>& processes,
                 const std::function<Answer(unsigned long)>& request) {
  const std::string onPort = "TCP port " + std::to_string(port);
  Report report{1, {}, {}};
  if (!listeners.read) {
    report.err.push_back(tool + "nothing drained");
    report.err.push_back(tool + "could not tell what listens on " + onPort +
                         ": the system's TCP table could not be read (" + listeners.error + ")");
    return report;
  }
  if (listeners.owners.empty()) {
    report.err.push_back(tool + "nothing listens on " + onPort + ": nothing drained");
    return report;
  }

  std::vector<unsigned long> named;
  for (unsigned long pid : listeners.owners)
    if (pid != 0 && std::find(named.begin(), named.end(), pid) == named.end()) named.push_back(pid);

  if (!named.empty()) {
    report.status = 0;
    for (unsigned long pid : named) {
      const std::string who = nameOf(pid, processes);
      const Answer answer = request(pid);
      if (answer.kind == Answer::asked) {
        report.out.push_back(tool + "asked " + who + ", listening on " + onPort + ", to drain");
        continue;
      }
      report.status = 1;
      if (answer.kind == Answer::noDrainEvent)
        report.err.push_back(tool + onPort + " is held by " + who +
                             ", which has no drain event (not a dhgreetd.exe): nothing drained");
      else
        report.err.push_back(tool + "could not ask " + who + ", listening on " + onPort +
                             ", to drain: " + answer.error);
    }
    return report;
  }

  // Something listens on the port, and the table does not say what.
  std::vector<unsigned long> servers;
  for (const Process& process : processes)
    if (isServer(process.name)) servers.push_back(process.pid);
  const std::string why = ": the system's TCP table names no owner (Wine's names none)";
  std::string untold = tool + "could not tell which process listens on " + onPort + why;
  if (servers.size() == 1) {
    untold = tool + "could not tell whether that dhgreetd.exe is the one listening on " + onPort + why;
    const std::string who = nameOf(servers.front(), processes);
    const Answer answer = request(servers.front());
    if (answer.kind == Answer::asked) {
      report.status = 0;
      report.out.push_back(tool + "asked " + who + ", the only dhgreetd.exe running, to drain");
    } else if (answer.kind == Answer::noDrainEvent) {
      report.err.push_back(tool + who + " has no drain event: nothing drained");
    } else {
      report.err.push_back(tool + "could not ask " + who + " to drain: " + answer.error);
    }
  } else if (servers.empty()) {
    report.err.push_back(tool + "no dhgreetd.exe runs: nothing drained");
  } else {
    std::string pids;
    for (unsigned long pid : servers) pids += (pids.empty() ? "" : ", ") + std::to_string(pid);
    report.err.push_back(tool + std::to_string(servers.size()) + " dhgreetd.exe run (processes " + pids +
                         "): nothing drained");
  }
  report.err.push_back(untold);
  return report;
}

}  // namespace dhgreet::drain
