// An in-memory asio stream for driving a session in-process: it serves a
// scripted client byte stream, records what the session writes, can break
// the connection at a chosen byte offset of the output, and counts how often
// the stream is closed (destroyed while it still owns its script), so that
// one close per session can be checked.
//
// Also the settings of such a session, and a log capture: the log goes to a
// memory file while it lives.
#ifndef DHGREET_TESTS_TESTING_FAKE_STREAM_H_
#define DHGREET_TESTS_TESTING_FAKE_STREAM_H_

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/experimental/append.hpp>
#include <asio/post.hpp>

#include <sys/mman.h>
#include <unistd.h>

#include "transport/io.h"
#include "util/settings.h"
#include "util/log.h"

namespace dhgreet::testing {

struct StreamScript {
  // What the client sends; the end of it is the end of stream.
  std::vector<std::uint8_t> input;
  // Largest number of bytes one read or write moves (partial transfers).
  std::size_t chunk = SIZE_MAX;
  // Where the output breaks: the bytes before offset breakAt go out (a write
  // that would carry more is cut short there), and the write that would
  // carry the byte at breakAt fails with writeError. SIZE_MAX: never.
  std::size_t breakAt = SIZE_MAX;
  std::error_code writeError;

  // What happened.
  std::vector<std::uint8_t> written;
  int closes = 0;
  std::size_t readOffset = 0;
};

class FakeStream {
 public:
  // Operations default to UseTuple, as on the server's sockets.
  using executor_type = TupleExecutor;

  FakeStream(executor_type executor, std::shared_ptr<StreamScript> script)
      : executor_(std::move(executor)), script_(std::move(script)) {}
  FakeStream(FakeStream&& other) noexcept
      : executor_(std::move(other.executor_)), script_(std::move(other.script_)) {}
  FakeStream& operator=(FakeStream&&) = delete;
  ~FakeStream() {
    if (script_) ++script_->closes;
  }

  executor_type get_executor() { return executor_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
        [this](auto handler, const Buffers& buffers) {
          StreamScript& s = *script_;
          std::error_code error;
          std::size_t n = 0;
          if (asio::buffer_size(buffers) == 0) {
            // A read of nothing completes at once.
          } else if (s.readOffset == s.input.size()) {
            error = asio::error::eof;
          } else {
            std::size_t left = std::min(s.input.size() - s.readOffset, s.chunk);
            n = asio::buffer_copy(buffers, asio::buffer(s.input.data() + s.readOffset, left));
            s.readOffset += n;
          }
          complete(std::move(handler), error, n);
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
        [this](auto handler, const Buffers& buffers) {
          StreamScript& s = *script_;
          std::error_code error;
          std::size_t n = std::min(asio::buffer_size(buffers), s.chunk);
          const std::size_t at = s.written.size();
          if (n > 0 && s.breakAt - at < n) {
            n = s.breakAt - at;
            if (n == 0) error = s.writeError;
          }
          s.written.resize(at + n);
          asio::buffer_copy(asio::buffer(s.written.data() + at, n), buffers, n);
          complete(std::move(handler), error, n);
        },
        token, buffers);
  }

 private:
  template <class Handler>
  void complete(Handler handler, std::error_code error, std::size_t n) {
    asio::post(executor_, asio::experimental::append(std::move(handler), error, n));
  }

  executor_type executor_;
  std::shared_ptr<StreamScript> script_;
};

// The settings of a session on a FakeStream. Its reads never wait, so the
// handshake deadline only bounds a session that goes wrong: a second, not
// the server's thirty.
inline constexpr Settings fakeStreamSettings{.handshakeTimeout = std::chrono::seconds(1)};

// Sends the log to a memory file for as long as it lives.
class LogCapture {
 public:
  LogCapture() : fd_(::memfd_create("dhgreet-log", MFD_CLOEXEC)) { setLogDescriptor(fd_); }
  ~LogCapture() {
    setLogDescriptor(STDERR_FILENO);
    ::close(fd_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const {
    std::string out;
    char buf[4096];
    for (off_t at = 0;;) {
      ssize_t n = ::pread(fd_, buf, sizeof buf, at);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
    return out;
  }
  // The messages of the lines, without the 20-character date and time.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    std::istringstream in(text());
    std::string line;
    while (std::getline(in, line)) out.push_back(line.size() >= 20 ? line.substr(20) : "<short line> " + line);
    return out;
  }

 private:
  int fd_;
};

}  // namespace dhgreet::testing

#endif  // DHGREET_TESTS_TESTING_FAKE_STREAM_H_
