// Room for connections: what keeps idle connections from taking every
// descriptor the server has.
//
// A connection holds a Seat from its accept to its close. While its session
// waits for the client's 96 bytes, it is also listed as Waiting, in the
// order of the accepts. The Room cuts waiting connections when room runs
// short:
//  - relieve(), after each accept, when the seats not yet given back by a
//    cut exceed the capacity (the ceiling below, less a reserve:
//    Settings::descriptorReserve);
//  - cut(), after an accept failed for want of descriptors or memory.
// The ceiling is how many connections the process can hold at once: what
// it could still open at start, until an accept fails for want of
// descriptors with fewer seats taken (descriptors the count could not
// foresee: a loop's wait for its listener, the metrics endpoint's
// connections), which lowers it to the seats then taken. While the seats
// reach it (full()), the accepts wait for a connection to close instead
// of failing.
//
// A cut takes, among the `choice` oldest waiting connections, the one that
// has delivered the fewest bytes (read, or arrived and not yet read, or
// where the system counts them all it received: port::bytesReceived), the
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

#include <algorithm>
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
  // A cut chooses among the `choice` oldest waiting connections, and
  // `reserve` descriptors are kept back from the ceiling. No ceiling is
  // known until limitTo: then the capacity is 0, only cut() cuts, and the
  // room is full only once an accept has failed for want of room.
  Room(std::size_t choice, std::size_t reserve) : choice_(choice), reserve_(reserve) {}
  Room(const Room&) = delete;
  Room& operator=(const Room&) = delete;

  // The capacity under a ceiling: the ceiling less `reserve`, the reserve
  // being a quarter of the ceiling at most.
  static std::size_t capacityUnder(std::size_t ceiling, std::size_t reserve);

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

  // Sets the ceiling for a descriptor limit `limit` with `inUse`
  // descriptors open (what is free); nothing when either is unknown (0).
  // Before any seat is taken.
  void limitTo(std::size_t limit, std::size_t inUse);
  // Every seat the ceiling allows is taken: the next accept would fail.
  bool full() const { return seats_.load() >= ceiling_.load(); }
  // An accept failed for want of room: the ceiling is the seats taken now.
  void failedAt() { ceiling_.store(seats_.load()); }
  // An accept succeeded while the room was full: the ceiling goes back to
  // what was free at start, to be lowered again by the next failure.
  void fitted() { ceiling_.store(std::max(start_, seats_.load())); }
  std::size_t capacity() const;
  std::size_t ceiling() const { return ceiling_.load(); }
  std::size_t seats() const { return seats_.load(); }

 private:
  friend Seat;
  void giveBack() { seats_.fetch_sub(1); }
  bool cutOne();  // with mutex_ held

  static constexpr std::size_t unknown = static_cast<std::size_t>(-1);
  std::size_t start_ = unknown;  // what was free at start
  std::atomic<std::size_t> ceiling_{unknown};
  const std::size_t choice_;
  const std::size_t reserve_;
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
