// Helpers shared by the fuzz targets.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

namespace torvel::fuzz {

// A property the code under test must keep; a broken one is a finding.
#define TORVEL_FUZZ_CHECK(cond, ...)                                  \
  do {                                                                \
    if (!(cond)) {                                                    \
      std::fprintf(stderr, "check failed: %s\n", #cond);              \
      std::fprintf(stderr, __VA_ARGS__);                              \
      std::fprintf(stderr, "\n");                                     \
      std::abort();                                                   \
    }                                                                 \
  } while (0)

// A body and the places where it is cut into chunks. The cut positions come
// from the tail of the input (last byte: how many, then two bytes each), so
// a seed that is a plain body followed by one zero byte is fed uncut and
// the fuzzer learns cut points by mutating the tail.
struct SplitInput {
  std::string body;
  std::vector<std::string> chunks;
};

inline SplitInput split_input(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider fdp(data, size);
  const unsigned cuts = fdp.ConsumeIntegral<std::uint8_t>() % 16;
  std::vector<std::uint16_t> raw;
  for (unsigned i = 0; i < cuts && fdp.remaining_bytes() > 0; ++i) raw.push_back(fdp.ConsumeIntegral<std::uint16_t>());
  SplitInput out;
  out.body = fdp.ConsumeRemainingBytesAsString();
  std::vector<std::size_t> at;
  for (auto r : raw) at.push_back(out.body.empty() ? 0 : r % (out.body.size() + 1));
  std::sort(at.begin(), at.end());
  std::size_t from = 0;
  // Equal cut points give empty chunks, which a body may deliver too.
  for (auto p : at) {
    out.chunks.push_back(out.body.substr(from, p - from));
    from = p;
  }
  out.chunks.push_back(out.body.substr(from));
  return out;
}

}  // namespace torvel::fuzz
