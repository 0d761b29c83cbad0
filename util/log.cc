#include "util/log.h"

#include <atomic>
#include <ctime>
#include <mutex>

#include "port/port.h"

namespace dhgreet {
namespace {

std::mutex logMutex;
std::atomic<int> logFd{port::standardError};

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
  const std::tm local = port::localTime(std::time(nullptr));
  char stamp[32];
  std::size_t stampSize = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);

  std::string line;
  line.reserve(stampSize + message.size() + 1);
  line.append(stamp, stampSize);
  line.append(message);
  line += '\n';

  {
    std::lock_guard lock(logMutex);
    port::writeAll(logFd.load(), line.data(), line.size());  // nowhere to report a failing log
  }
  wipe(line.data(), line.size());
}

}  // namespace dhgreet
