#include "runtime/cancel.hpp"

#include <optional>

#include "runtime/waiter.hpp"

namespace torvel::runtime {

namespace {

// Held by a child, registered with its parent: the parent's cancel reaches the
// child through it, and dropping the child's last copy unregisters it, so a
// long-lived root does not collect dead children.
struct CancelChild {
  std::stop_source child;
  void operator()() noexcept { child.request_stop(); }
};

}  // namespace

struct CancellationToken::State {
  // A child keeps its ancestors alive: the link from a dropped middle node
  // would otherwise vanish and cut its descendants off from the root.
  std::shared_ptr<State> parent;
  std::stop_source source;
  std::optional<std::stop_callback<CancelChild>> parent_link;
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

CancellationToken CancellationToken::child() const {
  auto s = std::make_shared<State>();
  s->parent = state_;
  s->parent_link.emplace(state_->source.get_token(), CancelChild{s->source});
  return CancellationToken(std::move(s));
}

void CancellationToken::cancel() const { state_->source.request_stop(); }

bool CancellationToken::is_cancelled() const { return state_->source.stop_requested(); }

CancellationToken::Registration CancellationToken::on_cancel(std::function<void()> fn) const {
  Registration r;
  r.callback_ = std::make_unique<std::stop_callback<std::function<void()>>>(
      state_->source.get_token(), std::move(fn));
  return r;
}

namespace {

// A free function holding the token by value: the awaitable may outlive the
// token object it was made from.
Task<void> wait_cancelled(CancellationToken token) {
  if (token.is_cancelled()) co_return;
  auto w = std::make_shared<detail::Waiter>();
  auto registration = token.on_cancel([w] { w->wake(); });
  co_await detail::wait(w);
}

}  // namespace

Task<void> CancellationToken::cancelled() const { return wait_cancelled(*this); }

}  // namespace torvel::runtime
