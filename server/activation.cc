#include "server/activation.h"

#include <sys/socket.h>
#include <systemd/sd-daemon.h>

#include "server/listener.h"

namespace dhgreet {

std::error_code adoptListener(int fd, asio::ip::tcp::acceptor* listener) {
  int stream = ::sd_is_socket(fd, AF_UNSPEC, SOCK_STREAM, 1);
  if (stream < 0) return {-stream, std::system_category()};
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  if (stream == 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
      (address.ss_family != AF_INET && address.ss_family != AF_INET6))
    return std::make_error_code(std::errc::not_a_socket);
  std::error_code error;
  listener->assign(address.ss_family == AF_INET ? asio::ip::tcp::v4() : asio::ip::tcp::v6(), fd, error);
  if (error) return error;
  return applySocketSettings(*listener);
}

std::error_code passedListeners(asio::io_context& context, std::vector<asio::ip::tcp::acceptor>* listeners) {
  int count = ::sd_listen_fds(1);
  if (count < 0) return {-count, std::system_category()};
  for (int fd = SD_LISTEN_FDS_START; fd < SD_LISTEN_FDS_START + count; ++fd) {
    listeners->emplace_back(context);
    if (std::error_code error = adoptListener(fd, &listeners->back())) return error;
  }
  return {};
}

}  // namespace dhgreet
