#pragma once

#include <cstddef>
#include <string>

namespace torvel::base {

// A random version-4 UUID in lower-case hyphenated form.
std::string new_uuid_v4();
// Fills `out` with bytes from the operating system's random source.
void fill_random(void* out, std::size_t len);

}  // namespace torvel::base
