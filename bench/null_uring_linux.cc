// dhgreet-null-server -uring: the same exchange on io_uring. One multishot
// accept serves every connection; per connection one recv of the 96 bytes
// with MSG_WAITALL, then the send of the 96 reply bytes linked to the send
// of the last 48 with MSG_MORE and to the close, which carries them with the
// FIN. Successful sends and closes post no completion. The peer that sends
// more than 96 bytes is not noticed (that would cost one more operation per
// connection), so it gets the reset that a close with unread input makes.
#include <liburing.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>

#include "bench/null_server.h"

namespace dhgreet::null_server {
namespace {

enum Kind : std::uint64_t { accepted, received, sent, closed, signalled };

std::uint64_t tag(Kind kind, int fd) { return static_cast<std::uint64_t>(fd) << 3 | kind; }

class UringServer {
 public:
  UringServer(int listener, int signals) : listener_(listener), signals_(signals) {}
  ~UringServer() {
    if (ready_) io_uring_queue_exit(&ring_);
  }

  // 0 or the negative error of io_uring_queue_init.
  int setUp() {
    const int result = io_uring_queue_init(4096, &ring_, 0);
    ready_ = result == 0;
    return result;
  }

  // The exit status, or nothing when the kernel refuses the multishot
  // accept before any connection was taken.
  std::optional<int> run() {
    armAccept();
    io_uring_prep_read(next(), signals_, &signal_, sizeof signal_, 0);
    io_uring_sqe_set_data64(current_, tag(signalled, signals_));
    bool anyAccepted = false;
    for (;;) {
      const int waited = io_uring_submit_and_wait(&ring_, 1);
      if (waited < 0 && waited != -EINTR) {
        std::fprintf(stderr, "dhgreet-null-server: io_uring_submit_and_wait: %s\n", std::strerror(-waited));
        return 1;
      }
      unsigned head, seen = 0;
      io_uring_cqe* cqe;
      io_uring_for_each_cqe(&ring_, head, cqe) {
        ++seen;
        const int fd = static_cast<int>(cqe->user_data >> 3);
        const int result = cqe->res;
        switch (static_cast<Kind>(cqe->user_data & 7)) {
          case accepted:
            if (result >= 0) {
              anyAccepted = true;
              io_uring_prep_recv(next(), result, scratch_, requestBytes, MSG_WAITALL);
              io_uring_sqe_set_data64(current_, tag(received, result));
            } else if (result == -EINVAL && !anyAccepted) {
              std::fprintf(stderr, "dhgreet-null-server: no multishot accept on this kernel, using epoll\n");
              return std::nullopt;
            } else if (result != -EINTR && result != -ECONNABORTED) {
              std::fprintf(stderr, "dhgreet-null-server: accept: %s\n", std::strerror(-result));
              std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            if (!(cqe->flags & IORING_CQE_F_MORE)) armAccept();
            break;
          case received:
            if (result == static_cast<int>(requestBytes)) {
              answer(fd);
            } else {
              closeLater(fd);  // the end of stream before the request, or an error
            }
            break;
          case sent:  // only failures post: the close linked after is cancelled
            break;
          case closed:
            if (result == -ECANCELED) ::close(fd);
            break;
          case signalled:
            io_uring_cq_advance(&ring_, seen);
            return 0;
        }
      }
      io_uring_cq_advance(&ring_, seen);
    }
  }

 private:
  // The next submission entry, submitting the full queue first if needed.
  io_uring_sqe* next() {
    current_ = io_uring_get_sqe(&ring_);
    while (!current_) {
      io_uring_submit(&ring_);
      current_ = io_uring_get_sqe(&ring_);
    }
    return current_;
  }

  void armAccept() {
    io_uring_prep_multishot_accept(next(), listener_, nullptr, nullptr, SOCK_CLOEXEC);
    io_uring_sqe_set_data64(current_, tag(accepted, listener_));
  }

  void answer(int fd) {
    io_uring_prep_send(next(), fd, reply.data(), valueBytes, MSG_NOSIGNAL);
    io_uring_sqe_set_data64(current_, tag(sent, fd));
    current_->flags |= IOSQE_IO_LINK | IOSQE_CQE_SKIP_SUCCESS;
    io_uring_prep_send(next(), fd, reply.data() + valueBytes, tailBytes, MSG_NOSIGNAL | MSG_MORE);
    io_uring_sqe_set_data64(current_, tag(sent, fd));
    current_->flags |= IOSQE_IO_LINK | IOSQE_CQE_SKIP_SUCCESS;
    closeLater(fd);
  }

  void closeLater(int fd) {
    io_uring_prep_close(next(), fd);
    io_uring_sqe_set_data64(current_, tag(closed, fd));
    current_->flags |= IOSQE_CQE_SKIP_SUCCESS;
  }

  const int listener_, signals_;
  io_uring ring_{};
  bool ready_ = false;
  io_uring_sqe* current_ = nullptr;
  signalfd_siginfo signal_{};
  // Every recv writes here; what it holds is never looked at.
  std::uint8_t scratch_[requestBytes];
};

}  // namespace

std::optional<int> serveOnUring(int listener, int signals, const std::string& bound) {
  UringServer server(listener, signals);
  if (int error = server.setUp(); error < 0) {
    std::fprintf(stderr, "dhgreet-null-server: io_uring_queue_init: %s, using epoll\n", std::strerror(-error));
    return std::nullopt;
  }
  std::fprintf(stderr, "dhgreet-null-server: io_uring on %s\n", bound.c_str());
  return server.run();
}

}  // namespace dhgreet::null_server
