#include "runtime/bounded.hpp"

#include <asio/post.hpp>

#include <functional>

#include "runtime/waiter.hpp"

namespace torvel::runtime::detail {

BoundCore::BoundCore(asio::any_io_executor ex, bool awaited)
    : ex_(std::move(ex)), done_(awaited ? std::make_shared<Waiter>() : nullptr) {}

BoundCore::~BoundCore() = default;

void BoundCore::arm(const CancellationToken& token, std::optional<Clock::time_point> deadline) {
  // The watch is set on the strand; a task that has ended by then needs none.
  // The token's callback only ever posts, so it never waits on us.
  asio::post(ex_, [self = shared_from_this(), token, deadline] {
    {
      std::lock_guard lock(self->m_);
      if (self->ended_) return;
    }
    if (deadline) {
      self->timer_.emplace(self->ex_, *deadline);
      self->timer_->async_wait([self](std::error_code ec) {
        if (!ec) self->stop(StopReason::Deadline);
      });
    }
    self->registration_ = token.on_cancel([weak = std::weak_ptr<BoundCore>(self)] {
      if (auto core = weak.lock()) asio::post(core->ex_, [core] { core->stop(StopReason::Cancelled); });
    });
  });
}

void BoundCore::failed(std::exception_ptr e) {
  std::lock_guard lock(m_);
  // A stopped task ends by the abort it was sent; that is not its outcome.
  if (why_ == StopReason::None) error_ = std::move(e);
}

void BoundCore::ended() {
  {
    std::lock_guard lock(m_);
    ended_ = true;
  }
  asio::post(ex_, [self = shared_from_this()] {
    if (self->timer_) self->timer_->cancel();
  });
  if (done_) done_->wake();
}

std::pair<StopReason, std::exception_ptr> BoundCore::outcome() {
  std::lock_guard lock(m_);
  return {why_, error_};
}

void BoundCore::stop(StopReason why) {
  {
    std::lock_guard lock(m_);
    if (ended_ || stopping_) return;
    stopping_ = true;
    why_ = why;
  }
  if (timer_) timer_->cancel();
  signal_.emit(asio::cancellation_type::terminal);
}

Task<StopReason> BoundCore::settle() {
  auto self = shared_from_this();
  // An outer cancellation stops the task too; its end (and exception) is
  // then what this wait reports.
  std::function<void()> pass_on = [self] {
    asio::post(self->ex_, [self] { self->stop(StopReason::None); });
  };
  co_await wait(done_, std::move(pass_on));
  registration_.reset();
  StopReason why;
  std::exception_ptr e;
  {
    std::lock_guard lock(m_);
    why = why_;
    e = error_;
  }
  if (e) std::rethrow_exception(e);
  co_return why;
}

}  // namespace torvel::runtime::detail
