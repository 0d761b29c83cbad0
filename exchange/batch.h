// The exponentiations of the sessions of one event loop, computed together.
//
// A session that reaches B = g^b or s = A^b joins its io_context's pending
// batch of that kind and suspends. The first session to join a batch posts
// the batch's run behind whatever the loop has already queued; when the
// loop gets to it, the batch runs with whatever sessions it holds by then
// (at most batchLanes: the next one opens a new batch) and resumes each
// session with its own result, in the order they joined. Nothing waits for
// company: a batch of one runs the single kernel, and a batch never waits
// on a session's socket, so a session that times out or loses its client
// holds up no other. A drain lets the loops run until every session is
// done, so open batches always run.
//
// Where batches do not pay (power_batch.h: no IFMA kernels), the functions
// below compute at once, without suspending, as a plain call would.
#ifndef DHGREET_EXCHANGE_BATCH_H_
#define DHGREET_EXCHANGE_BATCH_H_

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution_context.hpp>

#include "exchange/group.h"
#include "exchange/power_batch.h"

namespace dhgreet {

// g^e mod p, for a coroutine on an io_context's executor; see above.
asio::awaitable<Number> batchedGeneratorPower(Number e);
// x^e mod p, likewise.
asio::awaitable<Number> batchedPowerMod(Number x, Number e);

// The pending batches of one execution context (asio::use_service), and the
// sizes of the batches it has run. Safe to use from any thread.
class ExponentBatches : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  enum Kind { generator, power };
  // sizes[kind][k]: how many batches of k sessions have run.
  using Sizes = std::array<std::array<std::uint64_t, batchLanes + 1>, 2>;

  // A suspended session: resumed once, with its result.
  class Waiter {
   public:
    virtual ~Waiter() = default;
    virtual void resume(const Number& result) = 0;
  };

  explicit ExponentBatches(asio::execution_context& owner);
  ~ExponentBatches() override;

  // Adds (x, e) to the pending batch of `kind` (x is ignored for the
  // generator), posting a new batch's run on `executor`.
  void join(Kind kind, const Number& x, const Number& e, std::unique_ptr<Waiter> waiter,
            const asio::any_io_executor& executor);
  Sizes sizes() const;

 private:
  struct Batch;
  void shutdown() override;
  void run(const std::shared_ptr<Batch>& batch);

  mutable std::mutex mutex_;
  std::shared_ptr<Batch> open_[2];
  Sizes sizes_{};
};

}  // namespace dhgreet

#endif  // DHGREET_EXCHANGE_BATCH_H_
