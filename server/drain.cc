/*
 * Runs the stop at zero tickets during a drain; decrement-then-check and set-then-check leave no
 * gap between them.
 */
#include "server/drain.h"

namespace dhgreet {

DrainGate::Ticket DrainGate::enter() {
  live_.fetch_add(1);
  return Ticket(this);
}

void DrainGate::giveBack() {
  if (live_.fetch_sub(1) == 1 && draining_.load()) stop_();
}

void DrainGate::beginDrain() {
  draining_.store(true);
  if (live_.load() == 0) stop_();
}

}  // namespace dhgreet
