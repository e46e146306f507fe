// The error of the HTTP client. Its kind drives retry decisions, so every
// failure keeps the kind of the phase it happened in.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace torvel::net {

class HttpError final : public base::ErrorRecord {
 public:
  enum class Kind {
    Builder,   // the request could not be built (bad URL, header, option)
    Request,   // connecting, sending, or waiting for the response head
    Redirect,  // a redirect could not be followed (too many, bad target)
    Status,    // error_for_status() on a 4xx or 5xx response
    Body,      // reading the response body failed (reset, timeout, cancel)
    Decode,    // the body could not be decoded (content coding, JSON)
    Upgrade,   // a protocol upgrade failed
  };

  struct Fields {
    Kind kind = Kind::Request;
    std::optional<std::string> url{};  // without userinfo
    std::optional<int> status{};
    bool timeout = false;
    bool connect = false;
    bool cancelled = false;
    bool too_large = false;

    static Fields of(Kind kind, std::optional<std::string> url) {
      Fields f;
      f.kind = kind;
      f.url = std::move(url);
      return f;
    }
  };

  explicit HttpError(Fields f) : f_(std::move(f)) {}

  Kind kind() const { return f_.kind; }
  const std::optional<std::string>& url() const { return f_.url; }
  std::optional<int> status() const { return f_.status; }
  bool is_timeout() const { return f_.timeout; }
  // Whether the connection (name lookup, TCP or TLS handshake) never came up.
  bool is_connect() const { return f_.connect; }
  bool is_cancelled() const { return f_.cancelled; }
  // Whether the body outgrew the limit its reader set.
  bool is_too_large() const { return f_.too_large; }

  // "error sending request for url (http://host/path)" and the like.
  std::string text() const override;

 private:
  Fields f_;
};

std::string_view kind_name(HttpError::Kind kind);

// An error value whose base is an HttpError with `detail` (if any) as its cause.
base::Error http_error(HttpError::Fields fields, std::string detail = {});

// The URL with any user name and password removed, for texts; unparsable
// input comes back unchanged.
std::string redact_url(std::string_view url);

}  // namespace torvel::net
