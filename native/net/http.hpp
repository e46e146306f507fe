// HTTP/1.1 and HTTP/2 client over libcurl. One engine (a strand of the runtime) drives every
// transfer of the process; callers await results from their own executors.
//
//   auto client = HttpClient::build(options);           // once, then shared
//   Request req = Request::post(url).bearer_auth(key).json(body);
//   auto resp = co_await client->send(std::move(req), &token);
//   for (;;) {
//     auto chunk = co_await resp->next_chunk(&token);   // Result<optional<string>>
//     if (!chunk) return the error; if (!*chunk) break;  // nullopt: end of body
//   }
//
// g++ 12 destroys closure temporaries of a co_await expression twice: name a
// lambda (or its awaitable) before co_await-ing, never build it inline.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "net/error.hpp"
#include "runtime/cancel.hpp"
#include "runtime/stopped.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

namespace torvel::net {

using base::Result;
using Millis = std::chrono::milliseconds;

struct Header {
  std::string name{};
  std::string value{};
  // A sensitive value (credentials) never reaches a diagnostic or an error text.
  bool sensitive = false;
};

// Response headers in arrival order; look-ups ignore ASCII case.
class Headers {
 public:
  Headers() = default;
  explicit Headers(std::vector<std::pair<std::string, std::string>> items) : items_(std::move(items)) {}

  // The first value of that name.
  std::optional<std::string_view> get(std::string_view name) const;
  std::vector<std::string_view> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }
  const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }

  void append(std::string name, std::string value) { items_.emplace_back(std::move(name), std::move(value)); }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

enum class RedirectPolicy {
  None,     // a 3xx is returned as the response
  Default,  // follow up to 10 redirects
};

struct ClientOptions {
  std::optional<Millis> connect_timeout{};
  // Whole exchange, body included; a request's own timeout replaces it.
  std::optional<Millis> timeout{};
  RedirectPolicy redirect = RedirectPolicy::Default;
  bool cookie_store = false;
  std::vector<Header> default_headers{};
  bool http1_only = false;
  // Close every connection after its exchange instead of keeping it idle.
  bool no_idle_pool = false;
  std::optional<std::string> user_agent{};
  // A body reader that falls behind pauses the transfer once this many bytes
  // wait unread.
  std::size_t max_buffered_body = 1 << 20;
  // The most a response body may grow to once decoded (a small compressed
  // body can inflate without bound); past it the read fails with a
  // retryable body error.
  std::uint64_t max_body = std::uint64_t{256} << 20;
};

// What bytes(), text() and json() read at most, unless given less.
inline constexpr std::size_t WHOLE_BODY_LIMIT = std::size_t{4} << 20;

struct Request {
  std::string method = "GET";
  std::string url{};
  std::vector<Header> headers{};
  std::optional<std::string> body{};
  std::optional<Millis> timeout{};

  static Request get(std::string url) { return with_method("GET", std::move(url)); }
  static Request post(std::string url) { return with_method("POST", std::move(url)); }
  static Request with_method(std::string method, std::string url) {
    Request r;
    r.method = std::move(method);
    r.url = std::move(url);
    return r;
  }

  // Appends a header; a later one of the same name is sent as well.
  Request& header(std::string name, std::string value, bool sensitive = false);
  // "Authorization: Bearer <token>", sensitive.
  Request& bearer_auth(std::string_view token);
  // Compact JSON body with "Content-Type: application/json".
  Request& json(const base::Json& value);
  // application/x-www-form-urlencoded body.
  Request& form(const std::vector<std::pair<std::string, std::string>>& fields);
  Request& with_timeout(Millis t) {
    timeout = t;
    return *this;
  }
};

// application/x-www-form-urlencoded serialisation (spaces as '+').
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& fields);

namespace detail {
class Transfer;
struct ClientState;
}  // namespace detail

// A response whose head has arrived; the body streams on demand. Destroying
// it, or cancelling one of its pending reads, aborts the transfer.
class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  int status() const;
  const Headers& headers() const;
  // The URL that answered, after any redirects (without userinfo).
  const std::string& url() const;
  std::optional<std::uint64_t> content_length() const;

  // A Status error for 4xx and 5xx.
  Result<void> error_for_status() const;

  // The next block of the body (whatever has arrived, at least one byte), or
  // nullopt at its end. A cancelled token ends the read and the transfer.
  runtime::Task<Result<std::optional<std::string>>> next_chunk(const runtime::CancellationToken* token = nullptr);
  // next_chunk() watched by a token and, optionally, a deadline: whichever
  // comes first ends the read and the transfer, and is said in `stopped`. A
  // block that has arrived when the deadline passes is kept; a token
  // cancelled by the time the read ends wins over the block. A deadline
  // already past ends the read at once, so a body that never stops arriving
  // cannot hold it open. Lighter than runtime::bounded() over next_chunk():
  // a stream keeps one of these waiting for as long as it is held.
  runtime::Task<runtime::Bounded<Result<std::optional<std::string>>>> next_chunk_within(
      const runtime::CancellationToken& token, std::optional<runtime::Clock::time_point> deadline);
  // The rest of the body; a body longer than `limit` (at most
  // WHOLE_BODY_LIMIT) ends the transfer with a Body error marked too large.
  runtime::Task<Result<std::string>> bytes(const runtime::CancellationToken* token = nullptr,
                                           std::size_t limit = WHOLE_BODY_LIMIT);
  // The rest of the body as UTF-8, decoded by the charset of Content-Type
  // (UTF-8 when absent or unknown); invalid sequences become U+FFFD.
  runtime::Task<Result<std::string>> text(const runtime::CancellationToken* token = nullptr,
                                          std::size_t limit = WHOLE_BODY_LIMIT);
  // The rest of the body as JSON; a parse failure is a Decode error.
  runtime::Task<Result<base::Json>> json(const runtime::CancellationToken* token = nullptr,
                                         std::size_t limit = WHOLE_BODY_LIMIT);

 private:
  friend class HttpClient;
  explicit Response(std::shared_ptr<detail::Transfer> t);
  std::shared_ptr<detail::Transfer> t_;
};

// Cheap to copy; copies share connections, cookies and options. Thread-safe.
class HttpClient {
 public:
  static Result<HttpClient> build(ClientOptions options = {});

  // Completes when the response head arrives (any status) or the exchange
  // fails. A cancelled token aborts it at once.
  runtime::Task<Result<Response>> send(Request request, const runtime::CancellationToken* token = nullptr) const;
  // send() watched as Response::next_chunk_within() watches a read: the token
  // or the deadline (the wait for the head) ends the exchange and is said in
  // `stopped`; a head that has arrived when the deadline passes is kept.
  runtime::Task<runtime::Bounded<Result<Response>>> send_within(
      Request request, const runtime::CancellationToken& token,
      std::optional<runtime::Clock::time_point> deadline) const;

  const ClientOptions& options() const;

 private:
  explicit HttpClient(std::shared_ptr<const detail::ClientState> s) : state_(std::move(s)) {}
  std::shared_ptr<const detail::ClientState> state_;
};

// Decodes a body by the charset named in a Content-Type value.
std::string decode_text(std::string_view body, std::optional<std::string_view> content_type);

}  // namespace torvel::net
