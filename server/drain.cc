#include "server/drain.h"

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <unistd.h>

#include <asio/buffer.hpp>

#include "util/log.h"

namespace dhgreet {
namespace {

// The pipe's write end, for the signal handler; -1 when none is installed.
std::atomic<int> wakeDescriptor{-1};
std::atomic<bool> terminating{false};

extern "C" void onSignal(int number) {
  if (number == SIGTERM && !terminating.exchange(true)) {
    int saved = errno;
    int fd = wakeDescriptor.load();
    char byte = 1;
    [[maybe_unused]] ssize_t written = fd >= 0 ? ::write(fd, &byte, 1) : 0;
    errno = saved;
    return;
  }
  // SIGINT, or SIGTERM again: end now, by the signal's default action, or
  // by _exit where that action is ignored (the init process of a container).
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  ::sigaction(number, &action, nullptr);
  ::raise(number);
  ::_exit(128 + number);
}

}  // namespace

TerminateSignal::~TerminateSignal() {
  if (!installed_) return;
  std::signal(SIGTERM, SIG_DFL);
  std::signal(SIGINT, SIG_DFL);
  ::close(wakeDescriptor.exchange(-1));
}

std::error_code TerminateSignal::watch(std::function<void()> onTerminate) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return {errno, std::system_category()};
  std::error_code error;
  pipe_.assign(ends[0], error);
  if (error) {
    ::close(ends[0]);
    ::close(ends[1]);
    return error;
  }
  wakeDescriptor.store(ends[1]);
  struct sigaction action {};
  action.sa_handler = onSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  if (::sigaction(SIGTERM, &action, nullptr) != 0 || ::sigaction(SIGINT, &action, nullptr) != 0) {
    error = {errno, std::system_category()};
    std::signal(SIGTERM, SIG_DFL);
    ::close(wakeDescriptor.exchange(-1));
    return error;
  }
  installed_ = true;
  pipe_.async_read_some(asio::buffer(&byte_, 1),
                        [handler = std::move(onTerminate)](std::error_code error, std::size_t) {
                          if (!error) handler();
                        });
  return {};
}

void logException(std::exception_ptr caught) {
  try {
    std::rethrow_exception(caught);
  } catch (const std::exception& e) {
    log("Exception:", std::string_view(e.what()));
  } catch (...) {
    log("Exception:", "unknown");
  }
}

}  // namespace dhgreet
