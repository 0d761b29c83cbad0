// An idle flood that reconnects, and clients that speak beside it.
//
// IdleFlood keeps `count` connections to a port open from a thread of its
// own, sending nothing on them (or, for the `halfA` first ones, 48 bytes of
// an A and no more), and opens a new one as soon as one is closed, cut or
// refused: the flood of one process that wants to keep a server's
// descriptors taken. honestClients runs clients that connect, send A at
// once and read the reply, and counts those greeted within their time.
#ifndef DHGREET_TESTS_ROBUSTNESS_FLOOD_H_
#define DHGREET_TESTS_ROBUSTNESS_FLOOD_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>
#include <vector>

namespace dhgreet::testing {

class IdleFlood {
 public:
  // Starts at once; the connections open as fast as the listener takes
  // them. The process's descriptor limit must allow `count` more.
  IdleFlood(unsigned short port, std::size_t count, std::size_t halfA = 0);
  ~IdleFlood();
  IdleFlood(const IdleFlood&) = delete;
  IdleFlood& operator=(const IdleFlood&) = delete;

  // Connections opened again after the server closed them (or refused).
  std::size_t reopened() const { return reopened_.load(); }
  // Connections established right now.
  std::size_t open() const { return open_.load(); }

 private:
  void run();

  const unsigned short port_;
  const std::size_t count_, halfA_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> reopened_{0}, open_{0};
  std::thread thread_;
};

// What honestClients saw.
struct Honest {
  std::size_t served = 0;     // greeted, with a reply that decrypts, within the time
  std::vector<double> times;  // of those served, seconds from the connect's start
};

// Runs `count` clients, `concurrent` at a time, each with `limit` from the
// start of its connect to the end of its reply.
Honest honestClients(unsigned short port, std::size_t count, std::size_t concurrent,
                     std::chrono::milliseconds limit);

}  // namespace dhgreet::testing

#endif  // DHGREET_TESTS_ROBUSTNESS_FLOOD_H_
