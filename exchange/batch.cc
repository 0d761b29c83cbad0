#include "exchange/batch.h"

#include <utility>

#include <asio/async_result.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/execution/context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace dhgreet {

asio::execution_context::id ExponentBatches::id;

struct ExponentBatches::Batch {
  explicit Batch(Kind k, const asio::any_io_executor& executor) : kind(k), work(asio::make_work_guard(executor)) {}
  Kind kind;
  asio::executor_work_guard<asio::any_io_executor> work;  // the loop is not out of work while sessions wait
  bool ran = false;
  std::size_t count = 0;
  std::array<Number, batchLanes> x, e;
  std::array<std::unique_ptr<Waiter>, batchLanes> waiters;
};

ExponentBatches::ExponentBatches(asio::execution_context& owner) : asio::execution_context::service(owner) {}
ExponentBatches::~ExponentBatches() = default;

void ExponentBatches::join(Kind kind, const Number& x, const Number& e, std::unique_ptr<Waiter> waiter,
                           const asio::any_io_executor& executor) {
  std::shared_ptr<Batch> posted;
  bool startProbe = false;
  {
    std::lock_guard lock(mutex_);
    std::shared_ptr<Batch>& open = open_[kind];
    bool opened = false;
    if (!open) {
      open = std::make_shared<Batch>(kind, executor);
      opened = true;
    }
    const std::size_t lane = open->count++;
    ++joins_;
    open->x[lane] = x;
    open->e[lane] = e;
    open->waiters[lane] = std::move(waiter);
    const bool full = open->count == batchLanes;
    if (driven_ ? full : opened) posted = open;
    if (full) open.reset();  // the next session opens a new batch
    if (driven_ && !full && !probing_) {
      probing_ = true;
      startProbe = true;
      probeExecutor_ = executor;
      passes_ = 0;
      quiet_ = 0;
      joinsAtProbe_ = joins_;
    }
  }
  if (posted) asio::post(executor, [this, posted] { run(posted); });
  if (startProbe) asio::post(executor, [this] { probe(); });
}

void ExponentBatches::driveFromLoop(std::size_t patience) {
  std::lock_guard lock(mutex_);
  driven_ = true;
  patience_ = patience;
}

// The open batches run after two passes over the ready handlers in which
// no session joined, or, when work never stops being ready (a flood of
// connections), after batchPatience passes anyway. Once none is open (a
// full one ran), the probe stops.
void ExponentBatches::probe() {
  asio::any_io_executor again;
  {
    std::lock_guard lock(mutex_);
    if (!open_[generator] && !open_[power]) {
      probing_ = false;
      return;
    }
    quiet_ = joins_ == joinsAtProbe_ ? quiet_ + 1 : 0;
    joinsAtProbe_ = joins_;
    if (quiet_ < 2 && ++passes_ < patience_) {
      again = probeExecutor_;
    } else {
      probing_ = false;
    }
  }
  if (again) {
    asio::post(again, [this] { probe(); });
    return;
  }
  runOpen();
}

bool ExponentBatches::runOpen() {
  std::shared_ptr<Batch> open[2];
  {
    std::lock_guard lock(mutex_);
    open[0] = open_[0];
    open[1] = open_[1];
  }
  bool ran = false;
  for (auto& batch : open)
    if (batch) ran = run(batch) || ran;
  return ran;
}

bool ExponentBatches::run(const std::shared_ptr<Batch>& batch) {
  {
    std::lock_guard lock(mutex_);
    if (batch->ran) return false;
    batch->ran = true;
    if (open_[batch->kind] == batch) open_[batch->kind].reset();
    ++sizes_[batch->kind][batch->count];
  }
  std::array<Number, batchLanes> results;
  const std::span<Number> out(results.data(), batch->count);
  const std::span<const Number> e(batch->e.data(), batch->count);
  if (batch->kind == generator) {
    generatorPowerBatch(e, out);
  } else {
    powerModBatch(std::span<const Number>(batch->x.data(), batch->count), e, out);
  }
  // The exponents are secret: wiped now rather than whenever the last
  // reference to the batch goes.
  for (Number& exponent : batch->e) exponent = Number{};
  for (std::size_t lane = 0; lane < batch->count; ++lane) {
    std::unique_ptr<Waiter> waiter = std::move(batch->waiters[lane]);
    waiter->resume(results[lane]);
  }
  batch->work.reset();
  return true;
}

std::size_t runBatching(asio::io_context& context, const Settings& settings, LoopLoad* load) {
  ExponentBatches& batches = asio::use_service<ExponentBatches>(context);
  batches.driveFromLoop(settings.batchPatience);
  std::size_t handlers = 0;
  if (load != nullptr) load->woke(LoopLoad::Clock::now());  // what came before was not this loop's work
  for (;;) {
    handlers += context.poll();  // every ready handler, and those they make ready
    if (batches.runOpen()) continue;
    // Nothing ready and no batch open: wait for the next handler.
    if (context.stopped()) return handlers;
    if (load != nullptr) load->waiting(LoopLoad::Clock::now());
    const std::size_t ran = context.run_one();
    if (load != nullptr) load->woke(LoopLoad::Clock::now());
    if (ran == 0) return handlers;
    handlers += ran;
  }
}

bool ExponentBatches::batching() const { return batchesPay() || always_.load(std::memory_order_relaxed); }

void ExponentBatches::batchAlways() { always_.store(true, std::memory_order_relaxed); }

ExponentBatches::Sizes ExponentBatches::sizes() const {
  std::lock_guard lock(mutex_);
  return sizes_;
}

// The context is going away with sessions still suspended here: their
// coroutines are destroyed with their handlers, never resumed.
void ExponentBatches::shutdown() {
  std::shared_ptr<Batch> open[2];
  {
    std::lock_guard lock(mutex_);
    open[0] = std::move(open_[0]);
    open[1] = std::move(open_[1]);
  }
  for (auto& batch : open) {
    if (!batch) continue;
    for (auto& waiter : batch->waiters) waiter.reset();
    batch->work.reset();
  }
}

namespace {

template <class Handler>
class HandlerWaiter : public ExponentBatches::Waiter {
 public:
  explicit HandlerWaiter(Handler handler) : handler_(std::move(handler)) {}
  void resume(const Number& result) override { std::move(handler_)(result); }

 private:
  Handler handler_;
};

// Computes at once where the loop's batches are not batching.
asio::awaitable<Number> joinBatch(ExponentBatches::Kind kind, const Number& x, const Number& e) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  ExponentBatches& batches = asio::use_service<ExponentBatches>(asio::query(executor, asio::execution::context));
  if (!batches.batching()) co_return kind == ExponentBatches::generator ? generatorPower(e) : powerMod(x, e);
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Number)>(
      [&](auto handler) {
        using Handler = decltype(handler);
        batches.join(kind, x, e, std::make_unique<HandlerWaiter<Handler>>(std::move(handler)), executor);
      },
      asio::use_awaitable);
}

}  // namespace

asio::awaitable<Number> batchedGeneratorPower(Number e) {
  co_return co_await joinBatch(ExponentBatches::generator, e, e);
}

asio::awaitable<Number> batchedPowerMod(Number x, Number e) {
  co_return co_await joinBatch(ExponentBatches::power, x, e);
}

}  // namespace dhgreet
