// One visitor out of several lambdas, for std::visit over a variant.
#pragma once

namespace torvel::base {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace torvel::base
