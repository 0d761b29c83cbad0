// The io_uring program's rings, in a program linked as it is: Asio's call
// sets them up with the flags of a ring that one thread serves, where the
// kernel takes them, and a loop asleep on its ring still wakes for a
// completion and for a handler posted from another thread.
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>
#include <liburing.h>

namespace {

constexpr unsigned kOneThread = IORING_SETUP_COOP_TASKRUN | IORING_SETUP_TASKRUN_FLAG;

// 0, or the error with which this kernel refuses a ring with `flags`.
int setUp(unsigned flags, unsigned* got) {
  io_uring ring{};
  io_uring_params params{};
  params.flags = flags;
  const int result = io_uring_queue_init_params(8, &ring, &params);
  if (result == 0) {
    *got = ring.flags;
    io_uring_queue_exit(&ring);
  }
  return result;
}

TEST(Ring, AsiosCallSetsUpRingsForOneThreadWhereTheKernelTakesThat) {
  io_uring ring{};
  const int result = io_uring_queue_init(8, &ring, 0);  // as Asio calls it
  if (result == -ENOSYS || result == -EPERM) GTEST_SKIP() << "no io_uring here: " << std::strerror(-result);
  ASSERT_EQ(result, 0) << std::strerror(-result);
  const unsigned flags = ring.flags;
  io_uring_queue_exit(&ring);
  unsigned direct = 0;
  if (setUp(kOneThread, &direct) == 0)
    EXPECT_EQ(flags & kOneThread, kOneThread);
  else
    EXPECT_EQ(flags & kOneThread, 0u) << "a kernel that refuses the flags gets the ring Asio asked for";
}

TEST(Ring, ALoopAsleepOnItsRingWakesForACompletionAndForAPost) {
  unsigned ignored = 0;
  if (const int result = setUp(0, &ignored); result == -ENOSYS || result == -EPERM)
    GTEST_SKIP() << "no io_uring here: " << std::strerror(-result);
  asio::io_context context(1);
  asio::ip::tcp::acceptor listener(context, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket served(context);
  asio::ip::tcp::socket client(context);
  client.connect(listener.local_endpoint());
  listener.accept(served);

  std::promise<std::size_t> read;
  std::promise<void> posted;
  char byte = 0;
  asio::async_read(served, asio::buffer(&byte, 1),
                   [&](std::error_code error, std::size_t n) { read.set_value(error ? 0 : n); });
  auto guard = asio::make_work_guard(context);
  std::thread loop([&] { context.run(); });

  // The loop is asleep on its ring by now; the byte's completion wakes it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  asio::write(client, asio::buffer("x", 1));
  auto readDone = read.get_future();
  EXPECT_EQ(readDone.wait_for(std::chrono::seconds(5)), std::future_status::ready);

  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  asio::post(context, [&] { posted.set_value(); });
  auto postDone = posted.get_future();
  EXPECT_EQ(postDone.wait_for(std::chrono::seconds(5)), std::future_status::ready);

  guard.reset();
  context.stop();
  loop.join();
  if (readDone.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
    EXPECT_EQ(readDone.get(), 1u);
  }
}

}  // namespace
