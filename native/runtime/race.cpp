/*
 * Implements the non-template core of race(). Each branch reports its end through finished(), and
 * the first report posts decide() onto the race's executor. decide() picks a winner among the
 * branches ended by then and emits terminal cancellation to the rest; settle() waits until a
 * winner exists and every branch has ended. One mutex guards the per-branch flags, errors and
 * counter, while first_ended_ is an atomic read without it so fixed-order branches can skip
 * starting.
 */
#include "runtime/race.hpp"

#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <random>

#include "runtime/waiter.hpp"

namespace torvel::runtime::detail {

namespace {

std::size_t random_below(std::size_t n) {
  thread_local std::minstd_rand rng{std::random_device{}()};
  // n must be at least 1; each thread seeds its own generator once, so no lock is needed.
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
}

}  // namespace

RaceCore::RaceCore(std::size_t branches, RaceOrder order, asio::any_io_executor ex)
    : ex_(std::move(ex)),
      order_(order),
      signals_(new asio::cancellation_signal[branches]),
      ended_(branches, false),
      errors_(branches),
      stopped_(branches, false),
      remaining_(branches),
      settled_(std::make_shared<Waiter>()) {}

RaceCore::~RaceCore() = default;

void RaceCore::finished(std::size_t i, std::exception_ptr e) {
  bool post_decide = false;
  bool settled = false;
  {
    std::lock_guard lock(m_);
    ended_[i] = true;
    if (e) errors_[i] = std::move(e);
    --remaining_;
    // Only the first finished branch posts decide(); later ones just count down.
    if (!decide_posted_) decide_posted_ = post_decide = true;
    // Settling needs both a winner and zero remaining branches; whichever of finished() and
    // decide() sees both last wakes the waiter.
    settled = decided_ && remaining_ == 0;
  }
  // The choice is made one turn later, so branches that became ready on the
  // same wake-up all take part in it.
  if (post_decide) asio::post(ex_, [self = shared_from_this()] { self->decide(); });
  if (settled) settled_->wake();
}

void RaceCore::failed(std::size_t i, std::exception_ptr e) {
  std::lock_guard lock(m_);
  errors_[i] = std::move(e);
}

void RaceCore::stopped(std::size_t i) {
  std::lock_guard lock(m_);
  stopped_[i] = true;
}

bool RaceCore::may_begin(std::size_t i) const {
  // Fixed order, for example: after branch 1's body ends first_ended_ is 1, so branch 0 may still
  // begin but branch 2 may not.
  return order_ == RaceOrder::Random || first_ended_.load(std::memory_order_acquire) > i;
}

void RaceCore::body_ended(std::size_t i) {
  std::size_t seen = first_ended_.load(std::memory_order_relaxed);
  // Lowers first_ended_ to i unless a smaller index is already stored; a failed exchange reloads
  // seen and retries.
  while (i < seen && !first_ended_.compare_exchange_weak(seen, i, std::memory_order_acq_rel)) {
  }
}

void RaceCore::decide() {
  std::vector<std::size_t> losers;
  bool settled = false;
  {
    std::lock_guard lock(m_);
    std::vector<std::size_t> ready;
    for (std::size_t i = 0; i < ended_.size(); ++i) {
      if (ended_[i])
        ready.push_back(i);
      else
        losers.push_back(i);
    }
    // ready is never empty, since decide() is only posted after some branch ended; Fixed takes the
    // lowest ended index.
    winner_ = order_ == RaceOrder::Fixed ? ready.front() : ready[random_below(ready.size())];
    decided_ = true;
    settled = remaining_ == 0;
  }
  for (auto i : losers) emit(i);
  if (settled) settled_->wake();
}

void RaceCore::cancel_all() {
  // Signals are emitted on the branches' strand only, never beside their own
  // completion.
  asio::post(ex_, [self = shared_from_this()] {
    std::vector<std::size_t> running;
    {
      std::lock_guard lock(self->m_);
      for (std::size_t i = 0; i < self->ended_.size(); ++i)
        if (!self->ended_[i]) running.push_back(i);
    }
    for (auto i : running) self->emit(i);
  });
}

void RaceCore::emit(std::size_t i) { signals_[i].emit(asio::cancellation_type::terminal); }

Task<std::size_t> RaceCore::settle() {
  auto self = shared_from_this();
  // An outer cancellation is passed to the branches; the race still waits for
  // them all, so no branch outlives it.
  std::function<void()> pass_on = [self] { self->cancel_all(); };
  co_await wait(settled_, std::move(pass_on));
  std::size_t w;
  std::exception_ptr e;
  bool stopped;
  {
    std::lock_guard lock(m_);
    w = winner_;
    // errors_ holds either a body exception from failed() or one passed to finished().
    e = errors_[w];
    stopped = stopped_[w];
  }
  if (e) std::rethrow_exception(e);
  // Only a race stopped from outside can end with nothing but stopped waits.
  if (stopped) throw std::system_error(asio::error::operation_aborted);
  co_return w;
}

asio::any_io_executor race_executor(const asio::any_io_executor& current) {
  if (current.target<asio::strand<asio::io_context::executor_type>>() ||
      current.target<asio::strand<asio::any_io_executor>>())
    return current;
  // An existing strand is reused so the branches share the caller's serialisation; any other
  // executor is wrapped in a new strand.
  return asio::make_strand(current);
}

Task<void> throw_if_cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none)
    throw std::system_error(asio::error::operation_aborted);
  co_return;
}

}  // namespace torvel::runtime::detail

namespace torvel::runtime {

Task<Waited> deadline(Clock::time_point at) {
  asio::steady_timer timer(co_await asio::this_coro::executor, at);
  std::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // A timer aborted by cancellation sets ec, giving fired false.
  co_return Waited{!ec};
}

Task<Waited> cancelled(CancellationToken token) {
  if (token.is_cancelled()) co_return Waited{true};
  auto w = std::make_shared<detail::Waiter>();
  // registration is held until the coroutine returns, so the callback stays attached for the whole
  // wait.
  auto registration = token.on_cancel([w] { w->wake(); });
  const bool woken = co_await detail::wait_quietly(w);
  co_return Waited{woken};
}

}  // namespace torvel::runtime
