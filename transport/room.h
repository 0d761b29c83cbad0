// Room for connections: what keeps idle connections from taking every
// descriptor the server has.
//
// A connection holds a Seat from its accept to its close. While its session
// waits for the client's 96 bytes, it is also listed as Waiting, in the
// order of the accepts. The Room cuts waiting connections when room runs
// short:
//  - relieve(), after each accept, when the seats not yet given back by a
//    cut exceed the capacity (what the process could open at start, less a
//    reserve: Settings::descriptorReserve);
//  - cut(), after an accept failed for want of descriptors or memory.
// A cut takes, among the `choice` oldest waiting connections, the one that
// has delivered the fewest bytes (read, or arrived and not yet read), the
// oldest of those. A connection whose 96 bytes are all in is never cut. Its
// reading is ended at once (backend::endReading) and its session logs it as
// a deadline that passed: "Read(ya):  read timed out". Without pressure
// nothing is cut, and the handshake deadline is all there is.
//
// Thread-safe: seats are taken and given back, connections listed and
// unlisted, from any thread; a cut acts on a socket that its Waiting keeps
// listed, so the socket is still open.
#ifndef DHGREET_TRANSPORT_ROOM_H_
#define DHGREET_TRANSPORT_ROOM_H_

#include <atomic>
#include <cstddef>
#include <mutex>
#include <system_error>

#include "port/net.h"
#include "util/counted.h"
#include "util/intrusive_list.h"

namespace dhgreet {

class Room {
 public:
  // A cut chooses among the `choice` oldest waiting connections. The
  // capacity is 0 until limitTo: no limit is known, and only cut() cuts.
  explicit Room(std::size_t choice) : choice_(choice) {}
  Room(const Room&) = delete;
  Room& operator=(const Room&) = delete;

  // The capacity for a descriptor limit `limit` with `inUse` descriptors
  // open: what is free less `reserve`, the reserve being a quarter of what
  // is free at most. 0 when either is unknown (0).
  static std::size_t capacityFor(std::size_t limit, std::size_t inUse, std::size_t reserve);

  // One open connection; given back when it goes.
  using Seat = Counted<Room>;

  // A connection whose session waits for the client's public value: listed
  // from construction to destruction, unless cut before.
  class Waiting {
   public:
    Waiting(Room& room, port::NativeSocket socket, std::size_t wanted);
    ~Waiting();
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;

    // The bytes the session has read so far (from the read's own thread).
    void progress(std::size_t bytes) { read_.store(bytes, std::memory_order_relaxed); }
    // True once a cut ended the reading.
    bool cut() const { return cut_.load(); }

   private:
    friend class Room;
    Room& room_;
    const port::NativeSocket socket_;
    const std::size_t wanted_;
    std::atomic<std::size_t> read_{0};
    std::atomic<bool> cut_{false};
    bool complete_ = false;  // all bytes in; under the room's lock, like the list
    ListHook<Waiting> hook_;  // from the oldest to the newest
  };

  Seat take() {
    seats_.fetch_add(1);
    return Seat(this);
  }

  // Cuts until the seats not yet given back by a cut are within the
  // capacity, or no waiting connection can be cut; returns how many it cut.
  std::size_t relieve();
  // Cuts up to `count` waiting connections; returns how many it cut.
  std::size_t cut(std::size_t count);

  // Sets the capacity; before any seat is taken (it is not synchronised).
  void limitTo(std::size_t capacity) { capacity_ = capacity; }
  std::size_t capacity() const { return capacity_; }
  std::size_t seats() const { return seats_.load(); }

 private:
  friend Seat;
  void giveBack() { seats_.fetch_sub(1); }
  bool cutOne();  // with mutex_ held

  std::size_t capacity_ = 0;
  const std::size_t choice_;
  std::atomic<std::size_t> seats_{0};
  std::mutex mutex_;
  IntrusiveList<Waiting, &Waiting::hook_> waiting_;
  std::size_t cutting_ = 0;  // cut, and their sessions not yet past their read
};

// True for the failures of an accept that say the process, or the system,
// is out of descriptors or memory for another connection.
bool outOfRoom(const std::error_code& error);

}  // namespace dhgreet

#endif  // DHGREET_TRANSPORT_ROOM_H_
