// Waiting in a coroutine for an event of the HTTP engine.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>

#include <functional>
#include <memory>
#include <utility>

#include "runtime/task.hpp"

namespace torvel::net::detail {

// Wraps an asio completion handler into a callable that any thread may call
// once: the handler then runs on its own executor. Until then the executor
// counts as busy, so its io_context does not run out of work.
template <class T, class Handler>
std::move_only_function<void(T)> completion_for(Handler handler) {
  auto ex = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
  return [h = std::move(handler), ex = std::move(ex)](T value) mutable {
    asio::post(ex, [h = std::move(h), value = std::move(value)]() mutable {
      // The slot belongs to the handler's executor: clear it there.
      asio::get_associated_cancellation_slot(h).clear();
      std::move(h)(std::move(value));
    });
  };
}

// Suspends until the callback `start` receives is called. When the awaiting
// coroutine is cancelled (a lost race, say), `on_cancel` runs; it must make the
// operation complete soon, typically with an error.
template <class T, class Start, class OnCancel>
runtime::Task<T> await_event(Start start, OnCancel on_cancel) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
      [start = std::move(start), on_cancel = std::move(on_cancel)](auto handler) mutable {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected())
          slot.assign([on_cancel = std::move(on_cancel)](asio::cancellation_type) mutable { on_cancel(); });
        start(completion_for<T>(std::move(handler)));
      },
      asio::use_awaitable);
}

}  // namespace torvel::net::detail
