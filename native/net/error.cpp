/*
 * Turns HTTP client failures into labels, texts and error values. HttpError::text builds a
 * sentence from the stored fields, and http_error wraps those fields with an optional detail
 * message as their only cause. redact_url runs a URL through libcurl's URL parser to strip its
 * user name and password before the URL appears in any text.
 */
#include "net/error.hpp"

#include <curl/curl.h>

#include <memory>

#include "base/text.hpp"

namespace torvel::net {

std::string_view kind_name(HttpError::Kind kind) {
  switch (kind) {
    case HttpError::Kind::Builder: return "builder";
    case HttpError::Kind::Request: return "request";
    case HttpError::Kind::Redirect: return "redirect";
    case HttpError::Kind::Status: return "status";
    case HttpError::Kind::Body: return "body";
    case HttpError::Kind::Decode: return "decode";
    case HttpError::Kind::Upgrade: return "upgrade";
  }
  // Reached only for a value outside the listed enumerators, since every case returns.
  return "unknown";
}

std::string HttpError::text() const {
  std::string out;
  switch (f_.kind) {
    case Kind::Builder: out = "builder error"; break;
    case Kind::Request: out = "error sending request"; break;
    case Kind::Redirect: out = "error following redirect"; break;
    case Kind::Body: out = "request or response body error"; break;
    case Kind::Decode: out = "error decoding response body"; break;
    case Kind::Upgrade: out = "error upgrading connection"; break;
    case Kind::Status: {
      int code = f_.status.value_or(0);
      // A status of 500 and up reads as a server error; anything lower, including a missing status
      // taken as 0, reads as a client error. For example, 404 gives "HTTP status client error ("
      // followed by base::status_text's text for 404.
      out = code >= 500 ? "HTTP status server error (" : "HTTP status client error (";
      out += base::status_text(code);
      out += ")";
      break;
    }
  }
  if (f_.url) {
    out += " for url (";
    out += *f_.url;
    out += ")";
  }
  return out;
}

base::Error http_error(HttpError::Fields fields, std::string detail) {
  std::vector<base::Error> causes;
  // An empty detail adds no cause, so the record then stands alone.
  if (!detail.empty()) causes.push_back(base::Error::message(std::move(detail)));
  return base::Error::record_with_causes(HttpError(std::move(fields)), std::move(causes));
}

std::string redact_url(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  std::string input(url);
  // A failed handle allocation, or input libcurl cannot parse, comes back unchanged.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, input.c_str(), 0) != CURLUE_OK) return input;
  char* user = nullptr;
  char* password = nullptr;
  // The || stops at the first success, so the password is only asked for when there is no user
  // name; curl_free accepts a pointer that is still null.
  bool has_userinfo = curl_url_get(u.get(), CURLUPART_USER, &user, 0) == CURLUE_OK ||
                      curl_url_get(u.get(), CURLUPART_PASSWORD, &password, 0) == CURLUE_OK;
  curl_free(user);
  curl_free(password);
  if (!has_userinfo) return input;
  // Setting a part to nullptr clears it in the handle, so the rebuilt URL carries no userinfo.
  curl_url_set(u.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
  char* out = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK) return input;
  std::string result(out);
  curl_free(out);
  return result;
}

}  // namespace torvel::net
