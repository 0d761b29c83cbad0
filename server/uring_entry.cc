// The entry of the server's io_uring build (server/backend.h); compiled
// only there, where `dhgreet` and `asio` stand for that build's own
// namespaces.
#include <cstddef>
#include <exception>
#include <string_view>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "server/server.h"

extern "C" int dhgreet_serve_on_io_uring(const char* address, std::size_t length, bool verbose) {
  // Asio sets up its ring with the first I/O object of a context, and
  // throws when the kernel refuses: a context that makes one tells.
  try {
    asio::io_context probe(1);
    asio::steady_timer timer(probe);
  } catch (const std::exception&) {
    return -1;
  }
  return dhgreet::serve(std::string_view(address, length), verbose, dhgreet::Settings{});
}
