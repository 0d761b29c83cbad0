// The server's tunables and their defaults, in one place.
//
// serve() takes a Settings and hands it down: to the listeners (the
// keep-alive), the accepts (the pause after a failure, the room kept for
// connections, the busy shares at which a listener moves between loops),
// every session (the handshake deadline, the lingering close) and every
// event loop (the batches' patience, the window of its busy share), and the
// metrics endpoint (its HTTP clients' limits); the
// log's buffer is serve()'s own. Nothing below serve() reads them from
// anywhere else, so a test that wants a short deadline builds a Settings
// with one.
// dhgreetd's command line sets none of them: it runs with the defaults.
//
// Limits that are not the server's live with their owners: the client's
// time limit is dhgreet's -timeout (ClientOptions::timeout in
// client/client.h, 10 s), dhgreet-bench has a -timeout of its own, and the
// batch sizes from which the batch kernels pay (three inputs for A^b, five
// for g^b: powerBatchFrom and generatorBatchFrom in crypto/power_batch.cc)
// belong to the core, which sees nothing of exchange/.
#ifndef DHGREET_UTIL_SETTINGS_H_
#define DHGREET_UTIL_SETTINGS_H_

#include <chrono>
#include <cstddef>

namespace dhgreet {

struct Settings {
  // How long a client may take, counted from the accept, to deliver its 96
  // bytes; the session then ends with "Read(ya):  read timed out". A drain
  // waits for a silent client this long at most, plus the lingering close.
  //
  // Default: 30 s
  std::chrono::milliseconds handshakeTimeout = std::chrono::seconds{30};

  // The lingering close (transport/linger.h): when the client sent more than
  // the session read, the server reads and drops what it still sends before
  // closing, for this long at most...
  //
  // Default: 2 s
  std::chrono::milliseconds lingerTimeout = std::chrono::seconds{2};

  // ...and this many bytes at most.
  //
  // Default: 64 KiB
  std::size_t lingerBytes = 64 * 1024;

  // How many passes over its ready handlers an event loop lets its open
  // batches of exponentiations wait while sessions keep joining them, before
  // it runs them anyway (exchange/batch.h): twice what it takes to fill a
  // batch one session a pass, so that batches still fill under load, and a
  // few milliseconds at most.
  //
  // Default: 16
  std::size_t batchPatience = 16;

  // The pause after a failed accept, or after a session that could not be
  // started, before the accept loop goes on.
  //
  // Default: 200 ms
  std::chrono::milliseconds acceptBackoff{200};

  // While every connection the descriptors allow is open (transport/room.h),
  // an accept loop does not try an accept that would fail: it looks this
  // often for a connection that closed, for acceptBackoff at most, and then
  // tries all the same.
  //
  // Default: 1 ms
  std::chrono::milliseconds roomPoll{1};

  // At the limit, where each connection an accept loop takes makes the room
  // cut one that waits, it takes no more than makes this many cuts every
  // roomPoll: a flood that reconnects at once sets the pace of the cuts
  // otherwise, and with it the server's CPU. 4 a millisecond take a queue of
  // 4,096 connections in about a second.
  //
  // Default: 4
  std::size_t cutsPerRoomPoll = 4;

  // How many connections an accept loop takes from its listener's queue in
  // a row before it lets the other handlers of its event loop run.
  //
  // Default: 64
  std::size_t acceptBurst = 64;

  // Connections go to as few event loops as keep up with them, so that
  // each loop's batches fill before another loop wakes (server/accept.h):
  // one loop takes a listener's connections, and hands them on to the next
  // loop that keeps up, or is joined by it (loopJoinQueue), once it is
  // busier than this share of its time...
  //
  // Default: 0.9
  double loopSpillBusy = 0.9;

  // ...and below loopSpillBusy, the last loop to join leaves once it is
  // less busy than this; with none joined, the listener goes back to a loop
  // before it in order once that loop is less busy than this.
  //
  // Default: 0.6
  double loopReclaimBusy = 0.6;

  // A holder that spills while its bursts find this many connections or
  // more waiting in the listener's queue is joined by the next loop; with
  // fewer it hands the listener on to the next loop that keeps up.
  //
  // Default: 16
  std::size_t loopJoinQueue = 16;

  // How long a loop's busy share is averaged over (transport/load.h); a
  // loop that joined a listener's holder two of these ago is taken to show
  // what it carries.
  //
  // Default: 10 ms
  std::chrono::microseconds loopLoadWindow{10'000};

  // How long a drain goes on taking the connections queued on a listener
  // without taking one, while accepts fail or wait for descriptors; it ends
  // sooner once the queue is empty. With the handshake deadline, the
  // lingering close and the log's flush limit, this bounds a drain beyond
  // the time it takes to get through its queue: 5 + 30 + 2 + 2 s.
  //
  // Default: 5 s
  std::chrono::milliseconds drainAcceptLimit = std::chrono::seconds{5};

  // Descriptors kept back from connections: when the connections open reach
  // what the process could still open at start less this many (a quarter of
  // that at most), each new connection makes room by cutting one that has
  // not delivered its 96 bytes (transport/room.h). The rest absorbs the
  // connections accepted while cuts are on their way.
  //
  // Default: 32
  std::size_t descriptorReserve = 32;

  // A cut for room takes, among this many of the oldest connections still
  // waiting for their 96 bytes, the one that has delivered the fewest.
  //
  // Default: 16
  std::size_t cutChoice = 16;

  // How many waiting connections are cut when an accept fails for want of
  // descriptors or memory, before the pause.
  //
  // Default: 16
  std::size_t cutsPerFailedAccept = 16;

  // The log's buffer (util/log.h): what a reader that stalls may leave
  // unwritten before lines are dropped, some 16,000 lines of a served
  // session...
  //
  // Default: 4 MiB
  std::size_t logBufferBytes = 4 * 1024 * 1024;

  // ...and how long the server, once it is done, waits for the buffer to
  // be written out before it exits anyway.
  //
  // Default: 2 s
  std::chrono::milliseconds logFlushLimit = std::chrono::seconds{2};

  // The metrics endpoint (server/metrics.h): how long an HTTP client has to
  // send its request whole, counted from the accept, and then as long to
  // take the reply...
  //
  // Default: 5 s
  std::chrono::milliseconds metricsRequestTimeout = std::chrono::seconds{5};

  // ...the most its request line and headers may hold...
  //
  // Default: 8 KiB
  std::size_t metricsRequestBytes = 8 * 1024;

  // ...and how many HTTP connections it serves at once; more wait in its
  // listener's queue.
  //
  // Default: 4
  std::size_t metricsConnections = 4;

  // TCP keep-alive on every accepted connection: the first probe after this
  // long without traffic, then one every as long. Whole seconds, as the
  // socket options take them.
  //
  // Default: 15 s
  std::chrono::seconds keepAlivePeriod{15};
};

}  // namespace dhgreet

#endif  // DHGREET_UTIL_SETTINGS_H_
