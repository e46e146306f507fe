// The JSON reader on arbitrary text, as a plain document and as the strict
// request envelope Python hands in: documents must survive writing and
// reading back, errors must carry their position, and the strict reader must
// never accept what is not JSON.
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "common.hpp"
#include "module/envelope.hpp"

using namespace torvel;

namespace {

// "... at line N column M"
bool ends_with_position(std::string_view message) {
  auto digits_at_end = [&message]() {
    std::size_t n = 0;
    while (n < message.size() && message[message.size() - 1 - n] >= '0' && message[message.size() - 1 - n] <= '9') ++n;
    message.remove_suffix(n);
    return n > 0;
  };
  auto word_at_end = [&message](std::string_view w) {
    if (!message.ends_with(w)) return false;
    message.remove_suffix(w.size());
    return true;
  };
  return digits_at_end() && word_at_end(" column ") && digits_at_end() && word_at_end(" at line ");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto doc = base::parse_json(text);
  if (doc) {
    if (auto compact = base::to_json_text(*doc)) {
      auto back = base::parse_json(*compact);
      TORVEL_FUZZ_CHECK(back && *back == *doc, "compact text does not read back: %s", compact->c_str());
      auto pretty = base::to_pretty_json_text(*doc);
      TORVEL_FUZZ_CHECK(pretty.has_value(), "compact writes but pretty does not");
      auto back2 = base::parse_json(*pretty);
      TORVEL_FUZZ_CHECK(back2 && *back2 == *doc, "pretty text does not read back");
    }
  } else {
    TORVEL_FUZZ_CHECK(ends_with_position(doc.error().display()), "error without position: %s",
                      doc.error().display().c_str());
  }

  auto env = module::read_envelope(text);
  if (env) {
    TORVEL_FUZZ_CHECK(doc.has_value(), "the strict reader accepted text that is not JSON");
    (void)module::call_settings(*env);
  } else {
    TORVEL_FUZZ_CHECK(!env.error().display().empty(), "an envelope error without text");
  }
  return 0;
}
