// The figures of the hostile cases at the descriptor limit, against the
// real dhgreetd (DHGREET_TEST_EPOLL=1 in the environment for epoll):
//
//   hostile flood NOFILE FLOOD HALF_A HONEST
//     a reconnecting flood of FLOOD connections (HALF_A of them with half
//     an A), and HONEST clients beside it, 4 at a time, 3 s each: how many
//     were served in time, their median, and the server's CPU meanwhile;
//   hostile drain NOFILE IDLE A_SENDERS
//     the server stopped while IDLE idle connections and A_SENDERS that
//     sent A queue up among them, then drained: how many of the latter
//     were greeted, and how long the drain took.
//
// Not a test: the exhaustion suite holds the same cases to generous
// bounds; this prints what they measure, for the notes.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "flood.h"
#include "served.h"

using namespace dhgreet::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

int flood(int nofile, std::size_t count, std::size_t halfA, std::size_t honest) {
  LoggedServer server({}, nofile);
  IdleFlood flood(server.port(), count, halfA);
  std::this_thread::sleep_for(3s);  // the flood fills the server and its queue
  const double cpuBefore = server.cpuSeconds();
  const std::size_t reopenedBefore = flood.reopened();
  const auto start = Clock::now();
  Honest result = honestClients(server.port(), honest, 4, 3000ms);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = server.cpuSeconds() - cpuBefore;
  std::sort(result.times.begin(), result.times.end());
  const double p50 = result.times.empty() ? 0 : result.times[result.times.size() / 2];
  std::printf(
      "nofile %d, flood %zu (%zu half-A): %zu/%zu honest served within 3 s (%.1f %%), p50 %.1f ms; server CPU "
      "%.1f %% of a core over %.1f s; %.0f flood reconnects/s; %zu Accept: lines\n",
      nofile, count, halfA, result.served, honest, 100.0 * static_cast<double>(result.served) / honest,
      p50 * 1000, 100 * cpu / seconds, seconds, static_cast<double>(flood.reopened() - reopenedBefore) / seconds,
      countContaining(server.logLines(), "Accept:"));
  if (std::getenv("HOSTILE_LOG") != nullptr) {
    std::size_t shown = 0;
    for (const std::string& line : server.logLines())
      if (line.find("Read(ya)") == std::string::npos && ++shown < 60) std::printf("%s\n", line.c_str());
  }
  return 0;
}

int drain(int nofile, std::size_t idle, std::size_t speaking) {
  LoggedServer server({}, nofile);
  ::kill(server.pid(), SIGSTOP);
  QueuedClients clients = queueClients(server.port(), idle, speaking, 60s);
  const auto start = Clock::now();
  ::kill(server.pid(), SIGTERM);
  ::kill(server.pid(), SIGCONT);
  const std::size_t count = greeted(clients);
  const double served = std::chrono::duration<double>(Clock::now() - start).count();
  // The idle ones that were accepted and not cut would hold the drain for
  // the handshake deadline: they leave now.
  for (auto& c : clients.connections) c->reset();
  while (server.running() && Clock::now() - start < 60s) std::this_thread::sleep_for(10ms);
  const double exited = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("nofile %d, %zu idle + %zu A-senders queued: %zu/%zu greeted in %.2f s; exited after %.2f s; %zu Accept: lines\n",
              nofile, idle, speaking, count, speaking, served, exited,
              countContaining(server.logLines(), "Accept:"));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  raiseOwnDescriptorLimit(0);
  if (argc == 6 && std::strcmp(argv[1], "flood") == 0)
    return flood(std::atoi(argv[2]), std::strtoul(argv[3], nullptr, 10), std::strtoul(argv[4], nullptr, 10),
                 std::strtoul(argv[5], nullptr, 10));
  if (argc == 5 && std::strcmp(argv[1], "drain") == 0)
    return drain(std::atoi(argv[2]), std::strtoul(argv[3], nullptr, 10), std::strtoul(argv[4], nullptr, 10));
  std::fprintf(stderr, "usage: hostile flood NOFILE FLOOD HALF_A HONEST | hostile drain NOFILE IDLE A_SENDERS\n");
  return 2;
}
