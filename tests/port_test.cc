// The platform seam, run on every platform the programs are built for:
// errors are compared by code (Asio's portable values), never by wording,
// but for the words the log gives them, which are the same on every
// platform.
#include "port/net.h"
#include "port/port.h"

#include <chrono>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "server/listener.h"
#include "util/errors.h"

namespace dhgreet {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

TEST(Port, LocalTimeGivesBackTheFieldsOfALocalTime) {
  std::tm fields{};
  fields.tm_year = 2024 - 1900;
  fields.tm_mon = 1;
  fields.tm_mday = 29;
  fields.tm_hour = 13;
  fields.tm_min = 5;
  fields.tm_sec = 9;
  fields.tm_isdst = -1;
  const std::time_t when = std::mktime(&fields);
  ASSERT_NE(when, static_cast<std::time_t>(-1));
  const std::tm local = port::localTime(when);
  EXPECT_EQ(local.tm_year, 2024 - 1900);
  EXPECT_EQ(local.tm_mon, 1);
  EXPECT_EQ(local.tm_mday, 29);
  EXPECT_EQ(local.tm_hour, 13);
  EXPECT_EQ(local.tm_min, 5);
  EXPECT_EQ(local.tm_sec, 9);
}

TEST(Port, UsableCoresAndTheThreadClock) {
  const unsigned cores = port::usableCores();
  EXPECT_GE(cores, 1u);
  if (unsigned all = std::thread::hardware_concurrency(); all > 0) {
    EXPECT_LE(cores, all);
  }

  // The thread clock advances while this thread computes, and not while it
  // sleeps (Windows counts in scheduler ticks: allow one).
  const double start = port::threadCpuSeconds();
  const auto end = std::chrono::steady_clock::now() + 5s;
  volatile unsigned long long sink = 0;
  while (port::threadCpuSeconds() - start < 0.05 && std::chrono::steady_clock::now() < end)
    for (int i = 0; i < 100000; ++i) sink = sink + static_cast<unsigned long long>(i);
  const double busy = port::threadCpuSeconds();
  EXPECT_GE(busy - start, 0.05);
  std::this_thread::sleep_for(200ms);
  EXPECT_LT(port::threadCpuSeconds() - busy, 0.04);
}

// A second listener on a port in use is refused, even one that asks for
// address reuse itself (on Windows SO_REUSEADDR would let it in, but for
// the listener's SO_EXCLUSIVEADDRUSE).
TEST(Port, AListenedPortIsNotTakenTwice) {
  asio::io_context context;
  Acceptor first(context);
  ASSERT_FALSE(openListener(context, "127.0.0.1:0", Settings{}, &first));
  const std::string address = "127.0.0.1:" + std::to_string(first.local_endpoint().port());

  Acceptor second(context);
  EXPECT_EQ(openListener(context, address, Settings{}, &second), asio::error::address_in_use);

  tcp::acceptor intruder(context);
  intruder.open(tcp::v4());
  intruder.set_option(asio::socket_base::reuse_address(true));
  std::error_code error;
  intruder.bind(first.local_endpoint(), error);
  // Windows refuses a bind onto an SO_EXCLUSIVEADDRUSE socket with
  // WSAEACCES; POSIX with EADDRINUSE.
  EXPECT_TRUE(error == asio::error::address_in_use || error == asio::error::access_denied) << error;
}

TEST(Port, AcceptedConnectionsHaveNagleOffAndKeepAliveOn) {
  asio::io_context context;
  Acceptor listener(context);
  ASSERT_FALSE(openListener(context, "127.0.0.1:0", Settings{}, &listener));
  tcp::socket client(context);
  client.connect(listener.local_endpoint());
  tcp::socket accepted = listener.accept();
  tcp::no_delay noDelay;
  asio::socket_base::keep_alive keepAlive;
  accepted.get_option(noDelay);
  accepted.get_option(keepAlive);
  EXPECT_TRUE(noDelay.value());
  EXPECT_TRUE(keepAlive.value());
}

// The drain request a service manager sends reaches the handler, once.
TEST(Port, ADrainRequestRunsTheHandlerOnTheContext) {
  asio::io_context context;
  int drains = 0;
  {
    port::StopRequest stop(context);
    ASSERT_FALSE(stop.watch([&] { ++drains; }));
    ASSERT_FALSE(port::requestDrain(port::currentProcessId()));
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (drains == 0 && std::chrono::steady_clock::now() < end) context.run_for(20ms);
  }
  EXPECT_EQ(drains, 1);
}

}  // namespace
}  // namespace dhgreet

namespace dhgreet {
namespace {

// A category that has no text for its errors, as Wine's message table has
// none for many socket errors (asio then says "asio.system error").
class Untold final : public std::error_category {
 public:
  explicit Untold(std::string text) : text_(std::move(text)) {}
  const char* name() const noexcept override { return "untold"; }
  std::string message(int) const override { return text_; }

 private:
  std::string text_;
};

TEST(Port, AnErrorWithoutTextIsDescribedByItsNumber) {
  for (const char* text : {"", "asio.system error"}) {
    SCOPED_TRACE(text);
    Untold category(text);
    const std::string described = describe(std::error_code(10048, category));
    EXPECT_EQ(described, port::untoldErrorText(10048));
    EXPECT_NE(described.find("10048"), std::string::npos);
  }
  Untold told("Address already in use");
  EXPECT_EQ(describe(std::error_code(98, told)), "Address already in use");
}

// The log words the errors a server meets as Linux does on every platform,
// and Asio's portable values name them on each: on Windows (and under Wine,
// whose message table has no text for Winsock's codes) the seam's table
// gives these texts, where Linux's C library and Asio give them natively.
TEST(Port, TheCommonSocketErrorsReadAsOnLinux) {
  const std::pair<std::error_code, const char*> cases[] = {
      {asio::error::address_in_use, "Address already in use"},
      {asio::error::network_down, "Network is down"},
      {asio::error::access_denied, "Permission denied"},
      {asio::error::connection_refused, "Connection refused"},
      {asio::error::connection_reset, "Connection reset by peer"},
      {asio::error::connection_aborted, "Software caused connection abort"},
      {asio::error::timed_out, "Connection timed out"},
      {asio::error::network_unreachable, "Network is unreachable"},
      {asio::error::no_descriptors, "Too many open files"},
      {asio::error::no_buffer_space, "No buffer space available"},
      {asio::error::host_not_found, "Host not found (authoritative)"},
      {asio::error::service_not_found, "Service not found"},
      {asio::error::operation_aborted, "Operation aborted."},
  };
  for (const auto& [error, text] : cases) {
    SCOPED_TRACE(error.value());
    EXPECT_EQ(describe(error), text);
  }
  // The dhgreet category's own values are not a system's, whatever their
  // numbers.
  EXPECT_EQ(describe(Errc::missingPort), "missing port in address");
}

}  // namespace
}  // namespace dhgreet
