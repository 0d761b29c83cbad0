// The platform seam on Linux and other POSIX systems: the plain half.
#include "port/port.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/io_uring.h>
#endif

// The environment, for execve.
extern char** environ;

namespace dhgreet::port {

Written writeAll(int fd, const char* data, std::size_t size) {
  Written done;
  while (done.bytes < size) {
    const ssize_t n = ::write(fd, data + done.bytes, size - done.bytes);
    if (n > 0) {
      done.bytes += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EINTR) continue;  // a signal's handler ran on this thread: nothing was written
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The wait a blocking write would have made.
      pollfd writable{fd, POLLOUT, 0};
      if (::poll(&writable, 1, -1) < 0 && errno != EINTR) {
        done.error = {errno, std::generic_category()};
        return done;
      }
      continue;
    }
    // No write of a non-empty buffer returns 0; taken as the device's failure.
    done.error = n < 0 ? std::error_code(errno, std::generic_category()) : std::make_error_code(std::errc::io_error);
    return done;
  }
  return done;
}

std::tm localTime(std::time_t now) {
  // localtime_r, unlike localtime, need not read TZ itself. The static's initializer runs tzset
  // once, even when several threads arrive together.
  static const bool tzReady = (tzset(), true);
  (void)tzReady;
  std::tm local{};
  localtime_r(&now, &local);
  return local;
}

bool isTerminal(int fd) { return ::isatty(fd) != 0; }

void useUtf8Console() {}

std::string untoldErrorText(int code) { return "Unknown error " + std::to_string(code); }

std::vector<int> commonAcceptErrors() { return {EMFILE, ENFILE, ENOBUFS, ENOMEM, ECONNABORTED}; }

namespace {

// The whole of a small file under /proc; empty when it cannot be read.
std::string readProcFile(const char* path) {
  std::ifstream file(path);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The boot time, in seconds since the Unix epoch ("btime" of /proc/stat).
std::optional<double> bootTime() {
  std::istringstream stat(readProcFile("/proc/stat"));
  for (std::string word; stat >> word;)
    if (word == "btime") {
      double seconds = 0;
      if (stat >> seconds) return seconds;
      return std::nullopt;
    }
  return std::nullopt;
}

}  // namespace

ProcessFigures processFigures() {
  ProcessFigures figures;
  // /proc/self/stat: "pid (comm) state ppid ...", where comm may hold
  // blanks and parentheses, so the fields are counted after the last ')'.
  // From there, field 14 of the line is the 12th: utime, then stime (in
  // clock ticks), 22 starttime (ticks after boot), 23 vsize (bytes), 24 rss
  // (pages).
  const std::string stat = readProcFile("/proc/self/stat");
  const std::size_t close = stat.rfind(')');
  const long ticks = ::sysconf(_SC_CLK_TCK);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (close != std::string::npos && ticks > 0 && page > 0) {
    std::istringstream fields(stat.substr(close + 1));
    std::vector<std::string> field(std::istream_iterator<std::string>(fields), {});
    // field[0] is the state, field 3 of the line.
    auto number = [&field](std::size_t lineField, double* out) {
      if (field.size() <= lineField - 3) return false;
      char* end = nullptr;
      const char* text = field[lineField - 3].c_str();
      *out = std::strtod(text, &end);
      return end != text && *end == '\0';
    };
    double utime = 0, stime = 0, start = 0, vsize = 0, rss = 0;
    if (number(14, &utime) && number(15, &stime)) figures.cpuSeconds = (utime + stime) / static_cast<double>(ticks);
    if (number(23, &vsize)) figures.virtualBytes = vsize;
    if (number(24, &rss)) figures.residentBytes = rss * static_cast<double>(page);
    const std::optional<double> boot = bootTime();
    if (boot && number(22, &start)) figures.startTime = *boot + start / static_cast<double>(ticks);
  }
  if (!figures.cpuSeconds) {
    rusage usage{};
    if (::getrusage(RUSAGE_SELF, &usage) == 0)
      figures.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
  }
  return figures;
}

// The C library's texts are the ones the log shows.
std::string systemErrorText(const std::error_code&) { return {}; }

std::size_t raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur != limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    // The result of setrlimit is not looked at; reading the limit again yields the one in force
    // whether or not the raise worked.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  }
  return static_cast<std::size_t>(limit.rlim_cur);
}

std::size_t openDescriptors() {
  // Linux lists them in /proc/self/fd, the BSDs and macOS in /dev/fd; the
  // listing's own descriptor is among them.
  for (const char* folder : {"/proc/self/fd", "/dev/fd"}) {
    DIR* listing = ::opendir(folder);
    if (listing == nullptr) continue;
    std::size_t count = 0;
    while (const dirent* entry = ::readdir(listing))
      if (entry->d_name[0] != '.') ++count;
    ::closedir(listing);
    // With descriptors 0, 1 and 2 open, the listing shows four entries and the result is 3. A
    // listing with no entries falls through to the next folder, and the subtraction cannot wrap
    // below zero.
    if (count > 0) return count - 1;
  }
  return 0;
}

unsigned usableCores() {
#if defined(CPU_COUNT)
  cpu_set_t set;
  CPU_ZERO(&set);
  // The call fails where the kernel's CPU mask is larger than `cpu_set_t`; the count below then
  // stands in.
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
#endif
  // hardware_concurrency may return 0 when it cannot tell.
  return std::max(1u, std::thread::hardware_concurrency());
}

void openClosedStandardDescriptors() {
  // In order: open() takes the lowest free number, so with 0 and 1 open
  // the null device becomes 2. Not closed on exec, as a standard
  // descriptor is not: the io_uring sibling keeps it.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened < 0) return;  // nothing else to put there
    if (opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

void holdStopSignals() {
  sigset_t held;
  sigemptyset(&held);
  sigaddset(&held, SIGTERM);
  sigaddset(&held, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &held, nullptr);
}

// The setting covers the whole process, and an ignored signal stays ignored across the execve in
// replaceProgram.
void ignoreBrokenPipe() { std::signal(SIGPIPE, SIG_IGN); }

std::wstring drainEventName(unsigned long pid) { return L"Local\\dhgreetd-drain-" + std::to_wstring(pid); }

std::error_code requestDrain(unsigned long pid) {
  // Success means the signal was sent, not that the process has drained.
  if (::kill(static_cast<pid_t>(pid), SIGTERM) != 0) return {errno, std::system_category()};
  return {};
}

unsigned long currentProcessId() { return static_cast<unsigned long>(::getpid()); }

// ---- The program and its io_uring sibling

namespace {

// Owns a descriptor: closes it when it goes.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The source is left with -1, so its destructor closes nothing and the descriptor keeps exactly
  // one owner.
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  Descriptor& operator=(Descriptor&&) = delete;
  bool open() const { return fd_ >= 0; }

 private:
  int fd_;
};

}  // namespace

bool ioUringAvailable(unsigned entries, unsigned instances) {
#if defined(__linux__) && defined(SYS_io_uring_setup)
  // The instances are held until the last is set up, as the event loops
  // hold theirs, so that a limit on their memory shows here.
  std::vector<Descriptor> rings;
  rings.reserve(instances);
  for (unsigned i = 0; i < instances; ++i) {
    io_uring_params params{};
    rings.emplace_back(static_cast<int>(::syscall(SYS_io_uring_setup, entries, &params)));
    // A failed setup is held as -1, which is never closed; returning here closes the rings set up
    // before it.
    if (!rings.back().open()) return false;
  }
  return true;
#else
  (void)entries;
  (void)instances;
  return false;
#endif
}

std::string ownExecutable() {
#if defined(__linux__)
  std::string path(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    if (n < 0) return {};
    // readlink cuts a long path silently and adds no terminator, so only a result shorter than the
    // buffer is known to be whole. A path of exactly 256 bytes fills the first buffer and is read
    // again with 512.
    if (static_cast<std::size_t>(n) < path.size()) {
      path.resize(static_cast<std::size_t>(n));
      return path;
    }
    path.resize(path.size() * 2);  // perhaps cut: read again with more room
  }
#else
  return {};
#endif
}

std::error_code replaceProgram(const std::string& path, char* const* argv) {
  ::execve(path.c_str(), argv, environ);
  return {errno, std::system_category()};
}

// ---- Sockets

int moreToComeFlags() {
#if defined(MSG_MORE)
  return MSG_MORE;
#else
  return 0;
#endif
}

// ---- Benchmarks

double threadCpuSeconds() {
  // Zeroed first, so that a failed clock read gives 0 seconds.
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void nameThisThread(const char* name) {
#if defined(__linux__)
  ::pthread_setname_np(::pthread_self(), name);
#else
  (void)name;
#endif
}

}  // namespace dhgreet::port
