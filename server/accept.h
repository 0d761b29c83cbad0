// The event loops and their accepts: each loop serves the connections it
// accepts, and the load is packed onto as few loops as keep up with it.
//
// One loop waits on a listener and takes its queue (the listener's
// holder); every connection it takes is served on it, so the common path
// crosses no thread. When a loop before it has room again (below
// Settings::loopReclaimBusy) it hands the listener back to that loop, and
// when it spills (busier than Settings::loopSpillBusy), on to the next
// loop that keeps up: that loop waits on it from then on, and the holder
// stops. The other loops wait on nothing of the listener's, so a loop with
// no sessions sleeps, and one loop's batches fill before the next loop gets
// a connection.
//
// A holder that spills while connections wait for it in the listener's
// queue (Settings::loopJoinQueue), or with no loop that keeps up, is not
// relieved by handing the listener on: it keeps its backlog, and where
// clients come back as their sessions end, the next loop would get no more
// than the holder gets through. So the next loop in order joins it
// instead: it waits on the listener too and takes the one queue, as fast
// as it gets through its own sessions; more join while the holder spills
// and those that joined are busy, and the last to join leaves once the
// load fits on fewer (packingStep, transport/load.h). The listener moves
// only while no loop has joined.
//
// Each loop waits with a port::ListenerWait of its own, which a loop's
// leaving and a drain end by ringing it, not by cancelling.
//
// Where a wait for the listener is not the backend's own (Windows, see
// transport/backend.h), the first loop accepts through the completion port
// and gives each connection to the loop packedLoop chooses, itself first.
//
// At the descriptor limit (transport/room.h) a loop does not try accepts
// that would fail: while the room is full it waits for a connection to
// close, and where each connection it takes makes the room cut one that
// waits, it takes Settings::cutsPerRoomPoll a Settings::roomPoll at most.
//
// A drain (drain()) stops every listener's accepts: its holder takes what
// is already queued, as connections close and idle ones are cut where
// descriptors run short, closes the listener and ends.
#ifndef DHGREET_SERVER_ACCEPT_H_
#define DHGREET_SERVER_ACCEPT_H_

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include "port/net.h"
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
  // From the first loop's thread, once the gate drains: the loops that
  // joined the holder stop, and the holder stops waiting, takes what is
  // queued and closes the listener.
  void drain();

 private:
  // What a loop keeps of this listener while it holds it or has joined the
  // holder: its wait, open from its accept's start to its end, and the
  // pause after a failed accept; and, under mutex_, whether it has joined.
  struct Held {
    explicit Held(asio::io_context& context) : wait(context), pause(context) {}
    port::ListenerWait wait;  // opened and closed under mutex_, so that it rings only while open
    Timer pause;
    bool wanted = false;   // is to take the queue with the holder
    bool running = false;  // its accept as a joined loop has been posted and not yet ended
    LoopLoad::Clock::time_point joinedAt;
  };

  void startOn(EventLoop& loop, bool joined, bool pauseFirst);
  asio::awaitable<void> accept(EventLoop& loop, bool joined, bool pauseFirst);
  asio::awaitable<void> acceptQueued(EventLoop& loop);
  // What takeQueued took, what the room cut for it, and whether it stopped
  // because the room is full.
  struct Burst {
    std::size_t taken = 0;
    std::size_t cut = 0;
    bool full = false;
  };
  std::error_code takeQueued(EventLoop& loop, std::size_t limit, std::size_t cuts, bool force, Burst* burst);
  asio::awaitable<void> awaitRoom(Held& held, bool draining);
  EventLoop& packedFor(const EventLoop& holder) const;
  bool rebalance(EventLoop& holder, std::size_t burst);
  bool wanted(const Held& held);
  std::size_t joinedCount();
  void wake(std::size_t loop);
  void failed(const std::error_code& error);

  Sessions& sessions_;
  // The socket, on the first loop's context. Where listeners are waited on
  // (transport/backend.h) it is non-blocking, and any loop takes its queue;
  // it is never waited on through Asio, so it belongs to no loop's reactor.
  Acceptor acceptor_;
  asio::ip::tcp protocol_ = asio::ip::tcp::v4();  // the listener's, and its connections'
  std::vector<std::unique_ptr<Held>> held_;       // one per loop
  std::mutex mutex_;
  std::size_t holder_ = 0;  // the loop that holds the listener, or has been posted to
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
