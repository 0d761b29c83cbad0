#include "transport/room.h"

#include <asio/error.hpp>

#include "transport/backend.h"

namespace dhgreet {

std::size_t Room::capacityUnder(std::size_t ceiling, std::size_t reserve) {
  return ceiling - std::min(reserve, ceiling / 4);
}

void Room::limitTo(std::size_t limit, std::size_t inUse) {
  if (limit == 0 || inUse == 0) return;
  start_ = inUse < limit ? limit - inUse : 0;
  ceiling_.store(start_);
}

std::size_t Room::capacity() const {
  const std::size_t ceiling = ceiling_.load();
  return ceiling == unknown ? 0 : capacityUnder(ceiling, reserve_);
}

Room::Waiting::Waiting(Room& room, port::NativeSocket socket, std::size_t wanted)
    : room_(room), socket_(socket), wanted_(wanted) {
  std::lock_guard lock(room_.mutex_);
  room_.waiting_.pushBack(this);
}

Room::Waiting::~Waiting() {
  std::lock_guard lock(room_.mutex_);
  if (cut_.load())
    --room_.cutting_;
  else
    room_.waiting_.erase(this);
}

bool Room::cutOne() {
  Waiting* chosen = nullptr;
  std::size_t fewest = 0, looked = 0;
  for (Waiting* w = waiting_.front(); w != nullptr && looked < choice_; w = waiting_.next(w)) {
    if (w->complete_) continue;  // its session is about to unlist it
    ++looked;
    // What the session has read, and what waits; or, where the system
    // says, all it received, which also counts what a read took from the
    // socket before the session learnt of it.
    const std::size_t delivered = std::max(w->read_.load(std::memory_order_relaxed) + port::bytesWaiting(w->socket_),
                                           port::bytesReceived(w->socket_));
    if (delivered >= w->wanted_) {
      w->complete_ = true;
      continue;
    }
    if (chosen == nullptr || delivered < fewest) {
      chosen = w;
      fewest = delivered;
      if (fewest == 0) break;  // none can have fewer; this one is the oldest of them
    }
  }
  if (chosen == nullptr) return false;
  waiting_.erase(chosen);
  chosen->cut_.store(true);
  ++cutting_;
  backend::endReading(chosen->socket_);
  return true;
}

std::size_t Room::relieve() {
  const std::size_t capacity = this->capacity();
  if (capacity == 0) return 0;
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  while (seats_.load() > capacity + cutting_ && cutOne()) ++count;
  return count;
}

std::size_t Room::cut(std::size_t count) {
  std::lock_guard lock(mutex_);
  std::size_t done = 0;
  while (done < count && cutOne()) ++done;
  return done;
}

bool outOfRoom(const std::error_code& error) {
  // An accept's failure comes in the system's category (port::acceptConnection)
  // or in Asio's own, which compares equal to neither the other nor the
  // portable conditions: the number decides.
  if (error.category() != std::system_category() && error.category() != asio::error::get_system_category())
    return false;
  const int value = error.value();
  return value == asio::error::no_descriptors || value == asio::error::no_buffer_space ||
         value == asio::error::no_memory || value == static_cast<int>(std::errc::too_many_files_open_in_system);
}

}  // namespace dhgreet
