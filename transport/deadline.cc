#include "transport/deadline.h"

#include <asio/error.hpp>

namespace dhgreet {

asio::execution_context::id Deadlines::id;

Deadline::Deadline(const asio::any_io_executor& executor, Clock::duration length, void (*expire)(void*), void* target)
    : owner_(asio::use_service<Deadlines>(asio::query(executor, asio::execution::context))),
      due_(Clock::now() + length),
      expire_(expire),
      target_(target) {
  owner_.list(this, executor);
}

Deadline::~Deadline() {
  if (hook_.listed) owner_.unlist(this);
}

Deadlines::Deadlines(asio::execution_context& owner) : asio::execution_context::service(owner) {}
Deadlines::~Deadlines() = default;

void Deadlines::list(Deadline* deadline, const asio::any_io_executor& executor) {
  // From the end: deadlines come in the order they fall due unless their
  // lengths differ.
  Deadline* after = listed_.back();
  while (after != nullptr && after->due_ > deadline->due_) after = listed_.previous(after);
  listed_.insertAfter(after, deadline);
  if (!timer_) timer_.emplace(executor);
  if (armed_ && deadline == listed_.front() && deadline->due_ < armedFor_) {
    timer_->cancel();  // its handler sets it again, for this one
    return;
  }
  arm();
}

void Deadlines::unlist(Deadline* deadline) { listed_.erase(deadline); }

void Deadlines::arm() {
  if (armed_ || listed_.empty()) return;
  armed_ = true;
  armedFor_ = listed_.front()->due_;
  timer_->expires_at(armedFor_);
  timer_->async_wait([this](const std::error_code&) {
    armed_ = false;
    fire();
  });
}

void Deadlines::fire() {
  const Deadline::Clock::time_point now = Deadline::Clock::now();
  while (!listed_.empty() && listed_.front()->due_ <= now) {
    Deadline* passed = listed_.front();
    unlist(passed);
    passed->passed_ = true;
    passed->expire_(passed->target_);
  }
  arm();
}

// The context goes away: its timer goes first, with its handler, never run.
void Deadlines::shutdown() { timer_.reset(); }

}  // namespace dhgreet
