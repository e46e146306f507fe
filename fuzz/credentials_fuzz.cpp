// The credential-file parsers on arbitrary text: the Kimi Code credentials
// file (which is also rewritten, so what is read must be written back
// unchanged in meaning), the Kimi refresh answer and the setup secrets
// store. A parse error must never quote a secret it was given.
#include <string>
#include <string_view>

#include "client/kimi_auth.hpp"
#include "client/secrets.hpp"
#include "common.hpp"

using namespace torvel;
using namespace torvel::client;

namespace {

bool same(const KimiCredentials& a, const KimiCredentials& b) {
  return a.access_token == b.access_token && a.refresh_token == b.refresh_token && a.expires_at == b.expires_at &&
         a.scope == b.scope && a.token_type == b.token_type && a.expires_in == b.expires_in && a.extra == b.extra;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto creds = parse_kimi_credentials(text)) {
    if (auto written = to_json_text(*creds)) {
      auto back = parse_kimi_credentials(*written);
      TORVEL_FUZZ_CHECK(back.has_value(), "rewritten credentials do not read back: %s",
                        back.error().full_text().c_str());
      TORVEL_FUZZ_CHECK(same(*creds, *back), "rewritten credentials differ:\n%s", written->c_str());
      auto again = to_json_text(*back);
      TORVEL_FUZZ_CHECK(again && *again == *written, "rewriting is not stable");
    }
    (void)is_fresh(*creds, 0);
    (void)is_fresh(*creds, UINT64_MAX);
  }

  if (auto refresh = parse_refresh_response(text)) {
    (void)refresh->access_token;
  }

  auto secrets = parse_setup_secrets(text);
  if (!secrets) {
    // A key pasted where an entry belongs must not come back in the message
    // (it ends up in a warning).
    const std::string message = secrets.error().full_text();
    const std::string marker = "sk-fuzz-secret";
    TORVEL_FUZZ_CHECK(text.find(marker) == std::string_view::npos || message.find(marker) == std::string::npos,
                      "a secret in the parse error: %s", message.c_str());
  }
  return 0;
}
