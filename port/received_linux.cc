// port::bytesReceived on Linux: TCP_INFO's tcpi_bytes_received, which the
// C library's struct tcp_info does not have; the kernel's header does, and
// it cannot be included beside <netinet/tcp.h>, which port/net.h brings in
// through Asio, hence a file of its own, which declares the function
// itself (NativeSocket is an int here; the link checks it).
#include <cstddef>

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace dhgreet::port {

std::size_t bytesReceived(int connection);

std::size_t bytesReceived(int connection) {
  tcp_info info{};
  socklen_t size = sizeof info;
  // Kernels before 4.1 give a shorter structure, without the count.
  if (::getsockopt(connection, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
      size < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
    return 0;
  return static_cast<std::size_t>(info.tcpi_bytes_received);
}

}  // namespace dhgreet::port
