/*
 * Returns the stored DeepSeek entry; a store read failure is only logged as a warning and, like a
 * missing store, yields nullopt.
 */
#include "client/providers/deepseek_auth.hpp"

#include <fmt/format.h>

#include "base/diagnostics.hpp"

namespace torvel::client::deepseek_auth {

std::optional<DeepSeekAuth> read() {
  auto store = secrets::read();
  if (!store) {
    base::warning(fmt::format("secrets store unreadable; treating DeepSeek as not stored: {}", store.error().full_text()));
    return std::nullopt;
  }
  if (!*store) return std::nullopt;
  return std::move((*store)->deepseek);
}

}  // namespace torvel::client::deepseek_auth
