// The event loops and their accepts: each loop serves the connections it
// accepts, and the load is packed onto as few loops as keep up with it.
//
// One loop at a time waits on a listener and takes its queue (the
// listener's holder); every connection it takes is served on it, so the
// common path crosses no thread. When the holder is busier than
// Settings::loopSpillBusy, or a loop before it has room again (below
// Settings::loopReclaimBusy), it hands the listener to the first loop in
// order that keeps up, or to the least busy loop when every loop is
// saturated (packedLoop, transport/load.h): it releases the
// socket from its own reactor and posts it to that loop, which waits on it
// from then on. The other loops wait on nothing of the listener's, so a
// loop with no sessions sleeps, and one loop's batches fill before the next
// loop gets a connection.
//
// Where a wait for the listener is not the backend's own (Windows, see
// transport/backend.h), the first loop accepts through the completion port
// and gives each connection to the loop packedLoop chooses, itself first.
//
// A drain (drain()) stops every listener's accepts: its holder takes what
// is already queued, closes the listener and ends.
#ifndef DHGREET_SERVER_ACCEPT_H_
#define DHGREET_SERVER_ACCEPT_H_

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include "server/drain.h"
#include "transport/io.h"
#include "transport/load.h"
#include "transport/room.h"
#include "util/settings.h"

namespace dhgreet {

// One event loop: its context, run by one thread, and how busy it is.
struct EventLoop {
  EventLoop(std::size_t i, const Settings& settings) : index(i), load(settings.loopLoadWindow) {}
  const std::size_t index;
  asio::io_context context{1};
  LoopLoad load;
};
using EventLoops = std::vector<std::unique_ptr<EventLoop>>;

// What the accepts hand their connections to.
struct Sessions {
  EventLoops& loops;
  DrainGate& gate;
  Room& room;
  const Settings& settings;
  bool verbose;
};

// One listening socket, opened on the first loop's context, and its accepts.
class Listener {
 public:
  Listener(Sessions& sessions, Acceptor opened);
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Starts accepting, on the first loop.
  void start();
  // From the first loop's thread, once the gate drains: the holder stops
  // waiting, takes what is queued and closes the listener.
  void drain();

 private:
  // What a loop keeps of this listener: the socket while it holds it, and
  // the pause after a failed accept.
  struct Held {
    explicit Held(asio::io_context& context) : acceptor(context), pause(context) {}
    Acceptor acceptor;
    Timer pause;
  };

  void startOn(EventLoop& loop, bool pauseFirst);
  asio::awaitable<void> accept(EventLoop& loop, bool pauseFirst);
  asio::awaitable<void> acceptQueued(EventLoop& loop);
  std::error_code takeQueued(EventLoop& loop, std::size_t limit);
  EventLoop& packedFor(const EventLoop& holder) const;
  bool handOff(EventLoop& from);
  void failed(const std::error_code& error);

  Sessions& sessions_;
  asio::ip::tcp protocol_ = asio::ip::tcp::v4();  // the listener's, and its connections'
  std::vector<std::unique_ptr<Held>> held_;       // one per loop
  std::mutex mutex_;
  std::size_t holder_ = 0;  // the loop that has, or has been posted, the socket
  // What a drain still takes from the listener's queue: one queue's worth
  // at most, so that a flood cannot hold the drain.
  int queuedLeft_;
};

// Runs `loop` until it is stopped, with its batches (runBatching) and its
// load measured. Whatever Asio or the standard library throws in its
// handlers and coroutines (memory for a frame or a handler, in a session
// or in starting one) ends here, and only here: it is logged, and the loop
// runs on without the operation that threw.
void runUntilStopped(EventLoop& loop, const Settings& settings);

}  // namespace dhgreet

#endif  // DHGREET_SERVER_ACCEPT_H_
