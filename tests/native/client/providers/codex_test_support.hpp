// Logins, tokens and streamed answers for the Codex backend tests.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "client/providers/codex_auth.hpp"

namespace torvel::testing::codex {

// Each full three-byte group becomes four characters; a one- or two-byte tail becomes two or
// three, plus "==" or "=" only when pad is set, so "ab" gives three characters unpadded.
inline std::string base64url(std::string_view bytes, bool pad = false) {
  static constexpr char A[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // Packs three bytes big-endian into 24 bits; each 6-bit slice indexes the URL-safe alphabet.
    const unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
    out += {A[v >> 18], A[(v >> 12) & 63], A[(v >> 6) & 63], A[v & 63]};
  }
  // bytes.size() - i is the zero to two bytes left after the full groups.
  if (bytes.size() - i == 1) {
    const unsigned v = (unsigned char)bytes[i] << 16;
    out += {A[v >> 18], A[(v >> 12) & 63]};
    if (pad) out += "==";
  } else if (bytes.size() - i == 2) {
    const unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
    out += {A[v >> 18], A[(v >> 12) & 63], A[(v >> 6) & 63]};
    if (pad) out += "=";
  }
  return out;
}

// An unsigned JWT whose payload names the ChatGPT account.
inline std::string access_token_for(std::string_view account, std::string_view marker = "x") {
  // The account goes under the auth claim key, and the marker in sub makes tokens for the same
  // account distinct, such as "new" against the default "x".
  nlohmann::json payload = {{"sub", std::string(marker)},
                            {std::string(client::codex::OPENAI_AUTH_CLAIM), {{"chatgpt_account_id", std::string(account)}}}};
  // The third segment is the literal "sig", not a real signature.
  return base64url(R"({"alg":"none"})") + "." + base64url(payload.dump()) + ".sig";
}

inline client::codex::SysTime days_ago(double days) {
  using namespace std::chrono;
  // Fractional days convert through an 86400-second ratio, so 0.01 days is 864 seconds.
  return time_point_cast<nanoseconds>(system_clock::now()) -
         duration_cast<nanoseconds>(duration<double, std::ratio<86400>>(days));
}

// A chatgpt-mode login with old-* tokens whose last_refresh is age_days in the past; tests use
// 0.01, 1 and 9 days.
inline client::codex::AuthDotJson login(double age_days, std::string access = "old-access",
                                        std::string account = "acct-1") {
  client::codex::AuthDotJson d;
  d.auth_mode = "chatgpt";
  d.openai_api_key = "sk-old";
  d.tokens = client::codex::TokenData{"old-id", std::move(access), "old-refresh", std::move(account)};
  d.last_refresh = days_ago(age_days);
  return d;
}

inline void write_text(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  // Creates missing parent directories first and writes in binary, so the bytes land unchanged.
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_text(const std::filesystem::path& path) {
  // A missing file gives an empty string rather than an error.
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The token endpoint's two answers: the refresh grant, then the exchange.
inline nlohmann::json refresh_answers(std::string_view account = "acct-new", std::string_view access_marker = "new") {
  // The two entries answer the two POSTs to /oauth/token in order: first the new JWT with id and
  // refresh tokens, then a key.
  return nlohmann::json::array(
      {{{"method", "POST"},
        {"path", "/oauth/token"},
        {"json",
         {{"access_token", access_token_for(account, access_marker)}, {"id_token", "new-id"}, {"refresh_token", "new-refresh"}}}},
       {{"method", "POST"}, {"path", "/oauth/token"}, {"json", {{"access_token", "sk-new"}}}}});
}

// A Codex answer streamed as server-sent events.
inline nlohmann::json sse_answer(std::string_view text, int times = 1) {
  auto data = [](const nlohmann::json& e) { return "data: " + e.dump() + "\n\n"; };
  const std::string t(text);
  // The text is split in half over two delta events, then a completed event reports usage of 11, 7
  // and 18 tokens. Chunking sends the events as separate pieces, and times lets one script serve
  // several sends.
  return {{"method", "POST"},
          {"path", "/codex/responses"},
          {"times", times},
          {"headers", {{"Content-Type", "text/event-stream"}}},
          {"chunked", true},
          {"chunks",
           {data({{"type", "response.output_text.delta"}, {"delta", t.substr(0, t.size() / 2)}}),
            data({{"type", "response.output_text.delta"}, {"delta", t.substr(t.size() / 2)}}),
            data({{"type", "response.completed"},
                  {"response", {{"usage", {{"input_tokens", 11}, {"output_tokens", 7}, {"total_tokens", 18}}}}}})}}};
}

inline int mode_bits(const std::filesystem::path& p) {
  // If stat fails, st stays zeroed, so the result is 0.
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

}  // namespace torvel::testing::codex
