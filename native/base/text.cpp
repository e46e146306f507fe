/*
 * Formats durations, HTTP status lines and ASCII-lowered text for messages. format_duration picks
 * a unit from the duration's seconds and nanoseconds and passes the whole and fractional parts to
 * with_fraction, which pads and trims the fraction.
 */
#include "base/text.hpp"

#include <fmt/format.h>

namespace torvel::base {
namespace {

// `frac` is left-padded with zeros to `digits` places before trailing zeros are dropped: 1,024,000
// ns gives whole 1, frac 24000 and digits 6, so "024000" becomes "024" and the text is "1.024ms".
std::string with_fraction(std::uint64_t whole, std::uint64_t frac, int digits, std::string_view unit) {
  std::string out = std::to_string(whole);
  // A zero fraction writes no decimal point at all, as in "30s".
  if (frac != 0) {
    std::string f = std::to_string(frac);
    f.insert(0, static_cast<std::size_t>(digits) - f.size(), '0');
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  out += unit;
  return out;
}

}  // namespace

std::string format_duration(const Duration& d) {
  // Any whole second picks seconds, with nanos as nine fraction digits: 1 s and 500,000,000 ns
  // give "1.5s".
  if (d.secs > 0) return with_fraction(d.secs, d.nanos, 9, "s");
  if (d.nanos >= 1'000'000) return with_fraction(d.nanos / 1'000'000, d.nanos % 1'000'000, 6, "ms");
  if (d.nanos >= 1'000) return with_fraction(d.nanos / 1'000, d.nanos % 1'000, 3, "\u00b5s");
  // Below one microsecond, zero included, the count is written as it is.
  return std::to_string(d.nanos) + "ns";
}

std::string format_duration(std::chrono::nanoseconds d) { return format_duration(Duration::from_nanos(d)); }

std::string_view status_reason(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    // Any code without a case here gets this placeholder, so status_text(999) gives "999 <unknown
    // status code>".
    default: return "<unknown status code>";
  }
}

std::string status_text(int code) { return fmt::format("{} {}", code, status_reason(code)); }

// Only the 26 ASCII capitals change; every other byte, including each byte of a multi-byte UTF-8
// sequence, is copied unchanged.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// An empty needle is always found, since find returns 0 for it.
bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

}  // namespace torvel::base
