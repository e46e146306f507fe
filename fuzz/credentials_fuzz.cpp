// The credential-file parsers on arbitrary text: the Kimi Code credentials
// file (which is also rewritten, so what is read must be written back
// unchanged in meaning), the Kimi refresh answer, the setup secrets store,
// the Codex auth.json, the Grok store entries and token answer, and the
// Meta auth file and mint answer. A parse error must never quote a secret
// it was given.
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "client/providers/kimi_auth.hpp"
#include "client/providers/codex_auth.hpp"
#include "client/providers/grok_auth.hpp"
#include "client/providers/meta_auth.hpp"
#include "client/credentials/secrets.hpp"
#include "common.hpp"

using namespace torvel;
using namespace torvel::client;

namespace {

constexpr std::string_view SECRET_MARKER = "sk-fuzz-secret";

// A value from the input may be named by its kind in an error, never quoted.
template <typename T>
void check_unquoted(std::string_view text, const base::Result<T>& parsed, const char* parser) {
  if (parsed || text.find(SECRET_MARKER) == std::string_view::npos) return;
  const std::string message = parsed.error().full_text();
  TORVEL_FUZZ_CHECK(message.find(SECRET_MARKER) == std::string::npos, "%s quotes a secret: %s", parser,
                    message.c_str());
}

bool same(const kimi::KimiCredentials& a, const kimi::KimiCredentials& b) {
  return a.access_token == b.access_token && a.refresh_token == b.refresh_token && a.expires_at == b.expires_at &&
         a.scope == b.scope && a.token_type == b.token_type && a.expires_in == b.expires_in && a.extra == b.extra;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto creds = kimi::parse_kimi_credentials(text)) {
    if (auto written = to_json_text(*creds)) {
      auto back = kimi::parse_kimi_credentials(*written);
      TORVEL_FUZZ_CHECK(back.has_value(), "rewritten credentials do not read back: %s",
                        back.error().full_text().c_str());
      TORVEL_FUZZ_CHECK(same(*creds, *back), "rewritten credentials differ:\n%s", written->c_str());
      auto again = to_json_text(*back);
      TORVEL_FUZZ_CHECK(again && *again == *written, "rewriting is not stable");
    }
    (void)is_fresh(*creds, 0);
    (void)is_fresh(*creds, UINT64_MAX);
  }

  if (auto refresh = kimi::parse_refresh_response(text)) {
    (void)refresh->access_token;
  }

  // A key pasted where an entry belongs must not come back in the message
  // (it ends up in a warning).
  check_unquoted(text, parse_setup_secrets(text), "setup secrets");

  check_unquoted(text, codex::parse_auth_dot_json(text), "Codex auth.json");
  (void)codex::parse_rfc3339(text);
  (void)grok::parse_rfc3339(text);
  check_unquoted(text, grok::parse_refresh_response(text), "xAI token answer");
  if (auto doc = base::parse_json(text)) {
    if (doc->is_object())
      for (const auto& [key, value] : doc->items()) check_unquoted(text, grok::auth_entry_from_json(value), "Grok store entry");
  }
  check_unquoted(text, meta::access_token_from_bytes(text), "Meta auth file");
  check_unquoted(text, meta::parse_mint_response(text), "Meta mint answer");
  return 0;
}
