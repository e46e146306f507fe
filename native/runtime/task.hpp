// The coroutine type every asynchronous operation of the system returns.
#pragma once

#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

namespace torvel::runtime {

// GCC 12 destroys a braced or lambda temporary twice when it appears in the
// same full-expression as a co_await that suspends (a double free as soon as
// it captures a std::string or shared_ptr). Until the compiler moves on, bind
// such values to a named local first:
//   auto job = [path = std::move(path)] { return read(path); };  // fine
//   co_await run_blocking(std::move(job));
//   co_await run_blocking([path] { return read(path); });        // double free
// Reference captures and plain function arguments are unaffected. See
// https://github.com/equeim/tremotesf2/pull/551 and chriskohlhoff/asio#1007.
template <class T>
using Task = asio::awaitable<T>;

// `void` has no value to hold in a variant or optional; std::monostate stands in.
template <class T>
struct unit_of {
  using type = T;
};
template <>
struct unit_of<void> {
  using type = std::monostate;
};
template <class T>
using Unit = typename unit_of<T>::type;

}  // namespace torvel::runtime
