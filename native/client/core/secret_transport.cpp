/*
 * Decides whether credentials may be sent to a URL and lists the secret values to hide from
 * messages. check_secret_transport parses the URL with libcurl and allows https, http to a
 * loopback host, or anything when the opt-in environment variable is "1" after trimming; otherwise
 * it fails, showing the URL only in redacted form. secret_values gathers each sensitive header
 * value, plus the bare token of a bearer value, for redaction elsewhere.
 */
#include "client/core/secret_transport.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <fmt/format.h>

#include <memory>

#include "base/paths.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "net/error.hpp"

namespace torvel::client {

namespace {

struct UrlParts {
  std::string scheme;
  std::string host;
};

// Parsed by libcurl itself, with the flags the HTTP client uses, so the host
// judged here is the host the request would reach.
std::optional<UrlParts> parse_url(std::string_view url) {
  // The handle is freed by curl_url_cleanup on every return path.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  const std::string input(url);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, input.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* out = nullptr;
    if (curl_url_get(u.get(), which, &out, 0) != CURLUE_OK) return std::nullopt;
    std::string text(out);
    // libcurl allocated the part, so it is copied and then released with curl_free.
    curl_free(out);
    return text;
  };
  auto scheme = part(CURLUPART_SCHEME);
  auto host = part(CURLUPART_HOST);
  if (!scheme || !host) return std::nullopt;
  // The scheme is lower-cased for comparison; the host stays as libcurl gives it, with brackets
  // around IPv6.
  return UrlParts{base::ascii_lower(*scheme), std::move(*host)};
}

bool insecure_http_allowed() {
  auto v = base::env_var(ALLOW_INSECURE_HTTP_ENV);
  // Trimmed first, so " 1 " allows plain http but "true" or "yes" does not.
  return v && base::trim_unicode_whitespace(*v) == "1";
}

}  // namespace

net::ClientOptions secret_client_options() {
  net::ClientOptions options;
  // With no redirects, a credentialed request cannot be forwarded to a host this check never saw.
  options.redirect = net::RedirectPolicy::None;
  return options;
}

bool is_loopback_host(std::string_view host) {
  std::string h(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') {
    h = h.substr(1, h.size() - 2);
    // A zone index ("%25eth0") does not change whether the address is loopback.
    if (auto pct = h.find('%'); pct != std::string::npos) h.resize(pct);
    in6_addr a6{};
    if (::inet_pton(AF_INET6, h.c_str(), &a6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127;
  }
  in_addr a4{};
  // Only the dotted-quad form: libcurl also reads "127.1" or a bare number,
  // and refusing those costs nothing.
  if (::inet_pton(AF_INET, h.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  // libcurl answers "localhost" itself with a loopback address, without asking
  // the resolver.
  const std::string lower = base::ascii_lower(h);
  return lower == "localhost" || lower == "localhost.";
}

base::Result<void> check_secret_transport(std::string_view url, std::string_view setting) {
  auto parts = parse_url(url);
  if (parts && parts->scheme == "https") return {};
  if (parts && parts->scheme == "http" && is_loopback_host(parts->host)) return {};
  // The opt-in is consulted only after the secure cases, and it allows any URL, even one that does
  // not parse.
  if (insecure_http_allowed()) return {};
  const std::string shown = net::redact_url(url);
  if (parts && parts->scheme == "http")
    return base::fail(fmt::format(
        "refusing to send credentials over plain http to {} ({} = {}); use an https:// URL, or set {}=1 to allow "
        "plain http to hosts other than loopback",
        parts->host, setting, shown, ALLOW_INSECURE_HTTP_ENV));
  return base::fail(fmt::format(
      "refusing to send credentials to {} ({}): it is not an https:// URL, nor http:// to a loopback address; set "
      "{}=1 to allow plain http",
      shown, setting, ALLOW_INSECURE_HTTP_ENV));
}

std::vector<std::string> secret_values(std::span<const net::Header> headers) {
  std::vector<std::string> out;
  for (const auto& h : headers) {
    // An empty value would match everywhere in a redacted text, so it is skipped.
    if (!h.sensitive || h.value.empty()) continue;
    out.push_back(h.value);
    constexpr std::string_view bearer = "Bearer ";
    // Example: "Bearer abc" adds both "Bearer abc" and "abc"; the prefix is matched ignoring case,
    // and a value of just "Bearer " adds nothing more.
    if (h.value.size() > bearer.size() && base::ascii_lower(h.value.substr(0, bearer.size())) == "bearer ")
      out.push_back(h.value.substr(bearer.size()));
  }
  return out;
}

}  // namespace torvel::client
