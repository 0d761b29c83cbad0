#include "transport/room.h"

#include <asio/error.hpp>

#include "transport/backend.h"

namespace dhgreet {

std::size_t Room::capacityFor(std::size_t limit, std::size_t inUse, std::size_t reserve) {
  if (limit == 0 || inUse == 0 || inUse >= limit) return 0;
  const std::size_t free = limit - inUse;
  return free - std::min(reserve, free / 4);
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
    const std::size_t delivered = w->read_.load(std::memory_order_relaxed) + port::bytesWaiting(w->socket_);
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
  if (capacity_ == 0) return 0;
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  while (seats_.load() > capacity_ + cutting_ && cutOne()) ++count;
  return count;
}

std::size_t Room::cut(std::size_t count) {
  std::lock_guard lock(mutex_);
  std::size_t done = 0;
  while (done < count && cutOne()) ++done;
  return done;
}

bool outOfRoom(const std::error_code& error) {
  return error == asio::error::no_descriptors || error == asio::error::no_buffer_space ||
         error == asio::error::no_memory || error == std::errc::too_many_files_open_in_system;
}

}  // namespace dhgreet
