// dhgreetd-drain PORT: asks the dhgreetd.exe that listens on TCP port PORT
// to drain, by its drain event, as a service manager that knows its process
// id would. The Windows zip ships it as dhgreetd-drain.exe; the Wine check
// runs it (as drain_request.exe and from the zip), since a test on Linux
// knows the port of the dhgreetd.exe it started but not its Windows
// process id. A Windows tool beside the system's programs, not one of them:
// it calls the IP helper and the process list directly.
//
// The system's TCP table names the process that owns each listener: that
// process alone is asked. Where the table names no owner (Wine's names
// none), the one dhgreetd.exe running is asked when there is exactly one,
// and the tool says that it could not tell whether that one listens on the
// port; with several it asks none (drain_plan.h). It says on standard
// output what it did and on standard error what it did not do and what it
// could not tell, one line each. Exit status: 0 once every process it
// meant to ask has its drain event set, 1 otherwise (nothing listens on the
// port, a program without a drain event holds it, or it could not tell
// which dhgreetd.exe), 2 on a bad argument.
#include <cstdio>
#include <string>
#include <system_error>
#include <vector>

#include "port/port.h"
#include "util/errors.h"
#include "drain_plan.h"

// Winsock before windows.h, for the TCP table's address families.
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <tlhelp32.h>

namespace dhgreet::drain {
namespace {

std::string systemError(DWORD code) { return describe(std::error_code(static_cast<int>(code), std::system_category())); }

// The owners of the listeners on `port` in one family's table; false with
// the error's code when the table cannot be read.
bool readTable(ULONG family, unsigned port, std::vector<unsigned long>& owners, DWORD& error) {
  std::vector<unsigned char> buffer(16 * 1024);
  for (int attempt = 0;; ++attempt) {
    ULONG size = static_cast<ULONG>(buffer.size());
    error = GetExtendedTcpTable(buffer.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0);
    if (error == NO_ERROR) break;
    // The table grew between the size and the copy: again, a little larger.
    if (error != ERROR_INSUFFICIENT_BUFFER || attempt == 4) return false;
    buffer.resize(size + 4096);
  }
  const DWORD count = *reinterpret_cast<const DWORD*>(buffer.data());
  for (DWORD i = 0; i < count; ++i) {
    DWORD localPort, pid;
    if (family == AF_INET) {
      const auto& row = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data())->table[i];
      localPort = row.dwLocalPort;
      pid = row.dwOwningPid;
    } else {
      const auto& row = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buffer.data())->table[i];
      localPort = row.dwLocalPort;
      pid = row.dwOwningPid;
    }
    if (ntohs(static_cast<u_short>(localPort)) == port) owners.push_back(pid);
  }
  return true;
}

// IPv4 and IPv6: read when either table is (a system may have no IPv6).
Listeners listenersOn(unsigned port) {
  Listeners listeners;
  DWORD ipv4Error = NO_ERROR, ipv6Error = NO_ERROR;
  const bool ipv4 = readTable(AF_INET, port, listeners.owners, ipv4Error);
  const bool ipv6 = readTable(AF_INET6, port, listeners.owners, ipv6Error);
  if (!ipv4 && !ipv6) {
    listeners.read = false;
    listeners.error = systemError(ipv4Error);
  }
  return listeners;
}

std::string narrow(const wchar_t* text) {
  std::string out;
  for (; *text != 0; ++text) out += *text < 0x80 ? static_cast<char>(*text) : '?';
  return out;
}

// Every running process; empty when the list cannot be had.
std::vector<Process> runningProcesses() {
  std::vector<Process> processes;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return processes;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
    processes.push_back({entry.th32ProcessID, narrow(entry.szExeFile)});
  CloseHandle(snapshot);
  return processes;
}

Answer request(unsigned long pid) {
  const std::error_code error = port::requestDrain(pid);
  if (!error) return {Answer::asked, {}};
  // No event of that name: the process is not a dhgreetd.exe (or has not
  // made its event yet).
  if (error.value() == ERROR_FILE_NOT_FOUND) return {Answer::noDrainEvent, {}};
  return {Answer::failed, describe(error)};
}

}  // namespace
}  // namespace dhgreet::drain

int main(int argc, char** argv) {
  using namespace dhgreet::drain;
  const std::optional<unsigned> port = argc == 2 ? parsePort(argv[1]) : std::nullopt;
  if (!port) {
    std::fprintf(stderr, "usage: dhgreetd-drain PORT (the TCP port, 1 to 65535, of the dhgreetd.exe to drain)\n");
    return 2;
  }
  const Report report = drainPort(*port, listenersOn(*port), runningProcesses(), request);
  for (const std::string& line : report.out) std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  for (const std::string& line : report.err) std::fprintf(stderr, "%s\n", line.c_str());
  return report.status;
}
