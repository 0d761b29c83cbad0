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
  if (listed_) owner_.unlist(this);
}

Deadlines::Deadlines(asio::execution_context& owner) : asio::execution_context::service(owner) {}
Deadlines::~Deadlines() = default;

void Deadlines::list(Deadline* deadline, const asio::any_io_executor& executor) {
  // From the end: deadlines come in the order they fall due unless their
  // lengths differ.
  Deadline* after = last_;
  while (after != nullptr && after->due_ > deadline->due_) after = after->previous_;
  deadline->previous_ = after;
  deadline->next_ = after != nullptr ? after->next_ : first_;
  (deadline->next_ != nullptr ? deadline->next_->previous_ : last_) = deadline;
  (after != nullptr ? after->next_ : first_) = deadline;
  deadline->listed_ = true;
  if (!timer_) timer_.emplace(executor);
  if (armed_ && deadline == first_ && deadline->due_ < armedFor_) {
    timer_->cancel();  // its handler sets it again, for this one
    return;
  }
  arm();
}

void Deadlines::unlist(Deadline* deadline) {
  (deadline->previous_ != nullptr ? deadline->previous_->next_ : first_) = deadline->next_;
  (deadline->next_ != nullptr ? deadline->next_->previous_ : last_) = deadline->previous_;
  deadline->previous_ = deadline->next_ = nullptr;
  deadline->listed_ = false;
}

void Deadlines::arm() {
  if (armed_ || first_ == nullptr) return;
  armed_ = true;
  armedFor_ = first_->due_;
  timer_->expires_at(armedFor_);
  timer_->async_wait([this](const std::error_code&) {
    armed_ = false;
    fire();
  });
}

void Deadlines::fire() {
  const Deadline::Clock::time_point now = Deadline::Clock::now();
  while (first_ != nullptr && first_->due_ <= now) {
    Deadline* passed = first_;
    unlist(passed);
    passed->passed_ = true;
    passed->expire_(passed->target_);
  }
  arm();
}

// The context goes away: its timer goes first, with its handler, never run.
void Deadlines::shutdown() { timer_.reset(); }

}  // namespace dhgreet
