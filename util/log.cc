#include "util/log.h"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>

#include <unistd.h>

namespace dhgreet {
namespace {

std::mutex logMutex;
std::atomic<int> logFd{STDERR_FILENO};

std::string compose(std::initializer_list<LogValue> values, bool fatal) {
  std::size_t size = 0;
  for (const LogValue& v : values) size += v.text().size() + 1;
  std::string out;
  out.reserve(size);
  const LogValue* previous = nullptr;
  for (const LogValue& v : values) {
    if (previous != nullptr && (!fatal || (!previous->isText() && !v.isText()))) out += ' ';
    out += v.text();
    previous = &v;
  }
  return out;
}

}  // namespace

std::string composeJoined(std::initializer_list<LogValue> values) { return compose(values, false); }
std::string composeFatal(std::initializer_list<LogValue> values) { return compose(values, true); }

void setLogDescriptor(int fd) { logFd.store(fd); }

void logMessage(std::string_view message) {
  static const bool tzReady = (tzset(), true);
  (void)tzReady;

  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::size_t stampSize = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);

  std::string line;
  line.reserve(stampSize + message.size() + 1);
  line.append(stamp, stampSize);
  line.append(message);
  line += '\n';

  {
    std::lock_guard lock(logMutex);
    const char* data = line.data();
    std::size_t left = line.size();
    int fd = logFd.load();
    while (left > 0) {
      ssize_t n = ::write(fd, data, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // nowhere to report a failing log
      data += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  wipe(line.data(), line.size());
}

}  // namespace dhgreet
