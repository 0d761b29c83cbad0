// Kept apart from the rest of the harness: the kernel's own <linux/tcp.h>,
// whose tcp_info has the newer counters, cannot share a file with the C
// library's <netinet/tcp.h>, which Asio includes.
#include <cstddef>

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "harness.h"

namespace dhgreet::testing {

long dataSegmentsReceived(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
      size < offsetof(tcp_info, tcpi_data_segs_in) + sizeof info.tcpi_data_segs_in)
    return -1;
  return info.tcpi_data_segs_in;
}

}  // namespace dhgreet::testing
