// Tool-call argument repair on arbitrary text: the core and its two
// wrappers must agree, a repaired text must itself be valid JSON of the
// same value, and repair must be a fixed point once applied.
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "client/core/tool_arguments.hpp"
#include "common.hpp"

using namespace torvel;
using namespace torvel::client;

// Classifies the input by the core normalizer's outcome, works out from it the text both wrappers
// must return, then checks each wrapper against that text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const ToolArgumentsOutcome out = normalize_tool_arguments(text);
  auto direct = base::parse_json(text);

  std::string expected_request;
  if (out.ok()) {
    const auto& n = out.normalized();
    // Unrepaired means the input already parses, so the text must pass through byte for byte and
    // its value must equal what the plain reader gives.
    if (!n.repaired) {
      TORVEL_FUZZ_CHECK(direct.has_value(), "unrepaired arguments that do not parse");
      TORVEL_FUZZ_CHECK(n.arguments == text, "unrepaired arguments were rewritten");
      TORVEL_FUZZ_CHECK(*direct == n.value, "value differs from the parsed input");
    } else {
      TORVEL_FUZZ_CHECK(!direct.has_value(), "valid JSON was repaired");
      auto reparsed = base::parse_json(n.arguments);
      TORVEL_FUZZ_CHECK(reparsed.has_value(), "repaired arguments are not JSON: %s", n.arguments.c_str());
      TORVEL_FUZZ_CHECK(*reparsed == n.value, "repaired text and value differ: %s", n.arguments.c_str());
      // Normalizing the repaired text must report no repair, so one pass already reaches the fixed
      // point.
      auto again = normalize_tool_arguments(n.arguments);
      TORVEL_FUZZ_CHECK(again.ok() && !again.normalized().repaired, "repaired arguments are repaired again");
    }
    expected_request = n.arguments;
  } else {
    TORVEL_FUZZ_CHECK(!direct.has_value(), "valid JSON reported as unrepairable");
    TORVEL_FUZZ_CHECK(out.error().message.starts_with("parse tool arguments as JSON: "), "message: %s",
                      out.error().message.c_str());
    // When repair fails, the request wrapper is expected to hand back the original text unchanged.
    expected_request = std::string(text);
  }

  TORVEL_FUZZ_CHECK(normalize_request_tool_arguments(text, "tool") == expected_request,
                    "the request wrapper disagrees with the core");

  auto streamed = normalize_streamed_tool_arguments("call_1", "tool", text, "Responses SSE");
  // Only failures the core marks incomplete may make the streamed wrapper fail; every other input,
  // unrepairable ones included, must yield the same text as the request wrapper.
  const bool must_fail = !out.ok() && out.error().incomplete;
  TORVEL_FUZZ_CHECK(streamed.has_value() != must_fail, "the stream wrapper fails only for cut-off arguments");
  if (streamed) TORVEL_FUZZ_CHECK(*streamed == expected_request, "the stream wrapper disagrees with the core");

  // The passes alone must cope with any text, repairable or not.
  (void)detail::quote_bare_keys(text);
  (void)detail::single_to_double_quotes(text);
  (void)detail::drop_trailing_commas(text);
  return 0;
}
