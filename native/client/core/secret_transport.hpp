// Where a request that carries a secret (an API key, an access or refresh
// token, a sensitive header) may go, and what of it may be shown afterwards.
// Every backend and credential client follows these rules.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "net/http.hpp"

namespace torvel::client {

// Set to 1, lets secrets travel over plain http to hosts other than loopback
// (a TLS-terminating proxy on the local network, say).
inline constexpr const char* ALLOW_INSECURE_HTTP_ENV = "TORVEL_ALLOW_INSECURE_HTTP";

// Options for an HTTP client whose requests carry a secret: no redirect is
// followed. A 307 or 308 would make libcurl send the same headers and body
// to whatever origin the answer names; the 3xx comes back as the response
// instead, and the caller treats it as the failed status it is.
net::ClientOptions secret_client_options();

// Fails unless `url` is fit to receive a secret: https:// anywhere, http://
// only to a loopback address (127.0.0.0/8, ::1, localhost), unless
// TORVEL_ALLOW_INSECURE_HTTP=1. `setting` names where the URL came from (an
// environment variable) so the message can say what to change. Checked when
// a client is configured, before any connection.
base::Result<void> check_secret_transport(std::string_view url, std::string_view setting);

// Whether a URL host (as libcurl reports it, IPv6 in brackets) is a loopback
// address.
bool is_loopback_host(std::string_view host);

// The values a request must never see echoed into a message or diagnostic:
// every sensitive header's value and, for a "Bearer" credential, the bare
// token as well.
std::vector<std::string> secret_values(std::span<const net::Header> headers);

}  // namespace torvel::client
