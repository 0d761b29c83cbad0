// drain_request PORT: asks the process that listens on TCP port PORT to
// drain, by its drain event, as a service manager that knows its process id
// would. The Wine check runs it, since a test on Linux knows the port of
// the dhgreetd.exe it started but not its Windows process id. Exit status:
// 0 once the event is set, 1 when no process listens on the port or it has
// no drain event, 2 on a bad argument. Where the system's TCP table does not
// name the owner, every dhgreetd.exe is asked.
//
// The Windows zip ships it as dhgreetd-drain.exe, the drain request of a
// Windows user ("dhgreetd-drain 8081"), which the Wine check runs from the
// zip. A Windows tool beside the system's programs, not one of them: it
// calls the IP helper directly.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "port/port.h"

// Winsock before windows.h, for the TCP table's address families.
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <tlhelp32.h>

namespace {

// Where the TCP table names no owner (Wine may not): every dhgreetd.exe of
// this session, which in the tests is the one server running.
int drainEveryServer() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 1;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  int drained = 0;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
    if (lstrcmpiW(entry.szExeFile, L"dhgreetd.exe") == 0 && !dhgreet::port::requestDrain(entry.th32ProcessID))
      ++drained;
  CloseHandle(snapshot);
  return drained > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: dhgreetd-drain PORT\n");
    return 2;
  }
  const unsigned long port = std::strtoul(argv[1], nullptr, 10);
  for (ULONG family : {AF_INET, AF_INET6}) {
    ULONG size = 0;
    GetExtendedTcpTable(nullptr, &size, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0);
    std::vector<unsigned char> buffer(size + 4096);
    size = static_cast<ULONG>(buffer.size());
    if (GetExtendedTcpTable(buffer.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0) != NO_ERROR)
      continue;
    DWORD count = *reinterpret_cast<DWORD*>(buffer.data());
    for (DWORD i = 0; i < count; ++i) {
      DWORD localPort, pid;
      if (family == AF_INET) {
        const auto& row = reinterpret_cast<MIB_TCPTABLE_OWNER_PID*>(buffer.data())->table[i];
        localPort = row.dwLocalPort;
        pid = row.dwOwningPid;
      } else {
        const auto& row = reinterpret_cast<MIB_TCP6TABLE_OWNER_PID*>(buffer.data())->table[i];
        localPort = row.dwLocalPort;
        pid = row.dwOwningPid;
      }
      if (ntohs(static_cast<u_short>(localPort)) != port) continue;
      if (pid == 0) return drainEveryServer();
      if (std::error_code error = dhgreet::port::requestDrain(pid)) {
        std::fprintf(stderr, "dhgreetd-drain: process %lu: %s\n", static_cast<unsigned long>(pid),
                     error.message().c_str());
        return 1;
      }
      return 0;
    }
  }
  if (drainEveryServer() == 0) return 0;
  std::fprintf(stderr, "dhgreetd-drain: nothing listens on port %lu\n", port);
  return 1;
}
