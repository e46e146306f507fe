// The coroutine type every asynchronous operation of the system returns.
#pragma once

#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

namespace torvel::runtime {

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
