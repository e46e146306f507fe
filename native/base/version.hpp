// The package version: the build's project version, so `__version__` and the
// versions announced to providers (user agents, client headers) never drift.
#pragma once

#include <string_view>

namespace torvel::base {

inline constexpr std::string_view VERSION = TORVEL_VERSION;

}  // namespace torvel::base
