/*
 * Builds, sends and reads HTTP requests on a shared engine. make_plan checks a Request's URL,
 * scheme, method and headers and merges the client's defaults into a Plan; send and send_within
 * turn the Plan into a Transfer and suspend through await_event until its head arrives. A Response
 * owns the Transfer and pulls the body through next_chunk, which bytes, text and json build on. In
 * the *_within variants, Watch and ArmedWatch tie one cancellation token and an optional deadline
 * to a single wait and report which of them, if either, stopped it. Dropping or reassigning a
 * Response releases its Transfer.
 */
#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include <memory>
#include <mutex>

#include "base/diagnostics.hpp"
#include "net/await.hpp"
#include "net/engine.hpp"
#include "net/http.hpp"
#include "net/transfer.hpp"

namespace torvel::net {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  // The sizes must match first, since strncasecmp compares only a.size() bytes.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// RFC 9110 token characters, for methods and header names.
bool is_token(std::string_view s) {
  // An empty string is not a token; any byte other than a letter, a digit or the listed
  // punctuation rejects the whole string.
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (std::isalnum(c)) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos) return false;
  }
  return true;
}

bool is_header_value(std::string_view s) {
  // The explicit length puts NUL in the set; CR or LF in a value would end the header line early
  // and split it.
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string base_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Hosts that name this machine: a proxy from the environment never carries
// traffic to them.
bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host.ends_with(".localhost") || host == "[::1]" || host == "::1") return true;
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return false;
  }
  return dots == 3;
}

base::Error builder_error(std::optional<std::string> url, std::string detail) {
  return http_error(HttpError::Fields::of(HttpError::Kind::Builder, std::move(url)), std::move(detail));
}

// Never names a value: it may be a credential.
Result<void> check_headers(const std::vector<Header>& headers, const std::optional<std::string>& url) {
  // Fails on the first bad header; the message names the header but never its value.
  for (const auto& h : headers) {
    if (!is_token(h.name)) return base::fail(builder_error(url, "invalid HTTP header name `" + h.name + "`"));
    if (!is_header_value(h.value))
      return base::fail(builder_error(url, "invalid HTTP header value for `" + h.name + "`"));
  }
  return {};
}

// For the debug log only: values of headers marked sensitive print as "[redacted]".
std::string describe_headers(const std::vector<Header>& headers) {
  std::string out;
  for (const auto& h : headers) {
    if (!out.empty()) out += "; ";
    out += h.name;
    out += ": ";
    out += h.sensitive ? "[redacted]" : h.value;
  }
  return out;
}

Result<detail::Plan> make_plan(const detail::ClientState& client, Request&& r) {
  // The unique_ptr frees the parsed URL on every early return below.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u) return base::fail(builder_error(std::nullopt, "out of memory"));
  // Error text carries only the redacted URL, never the raw one.
  if (curl_url_set(u.get(), CURLUPART_URL, r.url.c_str(), 0) != CURLUE_OK)
    return base::fail(builder_error(std::nullopt, "relative URL without a base or malformed URL: " + redact_url(r.url)));
  std::string display = redact_url(r.url);
  char* scheme = nullptr;
  // Strings from curl_url_get must be freed with curl_free. A failed lookup leaves the pointer
  // null, giving an empty scheme that the check below rejects.
  curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0);
  std::string scheme_text = scheme ? base_lower(scheme) : std::string();
  curl_free(scheme);
  if (scheme_text != "http" && scheme_text != "https")
    return base::fail(builder_error(display, "URL scheme is not allowed"));
  char* host = nullptr;
  char* port = nullptr;
  curl_url_get(u.get(), CURLUPART_HOST, &host, 0);
  curl_url_get(u.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
  std::string host_text = host ? base_lower(host) : std::string();
  std::string origin = scheme_text + "://" + host_text + ":" + (port ? port : "");
  curl_free(host);
  curl_free(port);
  if (!is_token(r.method)) return base::fail(builder_error(display, "invalid HTTP method `" + r.method + "`"));
  TORVEL_TRY(check_headers(r.headers, display));

  detail::Plan p;
  p.method = std::move(r.method);
  p.url = std::move(r.url);
  p.display_url = std::move(display);
  const ClientOptions& o = client.options;
  // True when the request itself carries a header of that name, compared case-insensitively.
  auto named = [&](std::string_view name) {
    for (const auto& h : r.headers)
      if (iequals(h.name, name)) return true;
    return false;
  };
  // A request's own header replaces a default of the same name.
  for (const auto& h : o.default_headers)
    if (!named(h.name)) p.headers.push_back(h);
  // The configured user agent is added only when neither the request nor the client's default
  // headers already give one.
  if (o.user_agent && !named("user-agent") && std::none_of(o.default_headers.begin(), o.default_headers.end(),
                                                           [](const Header& h) { return iequals(h.name, "user-agent"); }))
    p.headers.push_back({"User-Agent", *o.user_agent});
  // Request headers follow the defaults, so a Plan lists defaults first, then the User-Agent, then
  // the request's own.
  for (auto& h : r.headers) p.headers.push_back(std::move(h));
  p.body = std::move(r.body);
  p.timeout = r.timeout;
  p.origin = std::move(origin);
  // Only https requests are marked as able to multiplex, and none when http1_only is set.
  p.may_multiplex = scheme_text == "https" && !o.http1_only;
  p.loopback = is_loopback_host(host_text);
  return p;
}

base::Error decode_error(const std::string& url, std::string detail) {
  return http_error(HttpError::Fields::of(HttpError::Kind::Decode, url), std::move(detail));
}

// A token and a deadline watching one wait on a transfer (for its head or
// for a block). Whichever of them comes before the wait's own completion
// aborts the transfer and is remembered; the completion settles the watch
// otherwise. Held by the waiting coroutine through an ArmedWatch.
class Watch : public std::enable_shared_from_this<Watch> {
 public:
  // The timer handler holds the watch strongly, while the token callback holds it weakly; both
  // hold the Transfer only weakly, so a watch never keeps a transfer alive. Cancelling the timer
  // in disarm completes it with an error, which skips stop.
  static std::shared_ptr<Watch> arm(const asio::any_io_executor& ex, const std::shared_ptr<detail::Transfer>& t,
                                    const runtime::CancellationToken& token,
                                    std::optional<runtime::Clock::time_point> deadline) {
    auto w = std::make_shared<Watch>();
    std::weak_ptr<detail::Transfer> weak(t);
    if (deadline) {
      w->timer_.emplace(ex, *deadline);
      w->timer_->async_wait([w, weak](std::error_code ec) {
        if (!ec) w->stop(runtime::StopReason::Deadline, weak);
      });
    }
    // The token may fire on another thread; the mutex in stop orders it against settling and
    // disarm.
    w->registration_ = token.on_cancel([ww = std::weak_ptr<Watch>(w), weak] {
      if (auto w = ww.lock()) w->stop(runtime::StopReason::Cancelled, weak);
    });
    return w;
  }

  // The wait's completion, settling the watch before it is called.
  template <class T>
  std::move_only_function<void(T)> settling(std::move_only_function<void(T)> done) {
    // Marks the watch settled before handing over the result, so a token or deadline that fires
    // afterwards cannot abort a transfer whose wait has already finished.
    return [self = shared_from_this(), done = std::move(done)](T value) mutable {
      {
        std::lock_guard lock(self->m_);
        self->settled_ = true;
      }
      done(std::move(value));
    };
  }

  // After the wait (or when it is abandoned): what stopped it, if anything.
  runtime::StopReason disarm() {
    // Dropping the registration and cancelling the timer first means neither can start a new stop,
    // and settled_ turns away any already under way.
    registration_.reset();
    if (timer_) timer_->cancel();
    std::lock_guard lock(m_);
    settled_ = true;
    return why_;
  }

 private:
  // Only the first of stop, settling and disarm changes the state; a second stop returns without
  // aborting. The abort runs outside the lock.
  void stop(runtime::StopReason why, const std::weak_ptr<detail::Transfer>& weak) {
    {
      std::lock_guard lock(m_);
      if (settled_) return;
      settled_ = true;
      why_ = why;
    }
    if (auto t = weak.lock()) t->abort();
  }

  std::mutex m_;
  bool settled_ = false;
  runtime::StopReason why_ = runtime::StopReason::None;
  // Touched by the waiting coroutine only; its handler keeps the watch.
  std::optional<asio::steady_timer> timer_;
  runtime::CancellationToken::Registration registration_;
};

// Disarms its watch however the waiting coroutine ends.
class ArmedWatch {
 public:
  explicit ArmedWatch(std::shared_ptr<Watch> w) : w_(std::move(w)) {}
  ArmedWatch(const ArmedWatch&) = delete;
  ArmedWatch& operator=(const ArmedWatch&) = delete;
  ~ArmedWatch() {
    // Only when disarm() was not already called, which empties w_.
    if (w_) w_->disarm();
  }
  Watch& operator*() const { return *w_; }
  // Needs a live watch: a second call would dereference the null pointer the first one left.
  runtime::StopReason disarm() { return std::exchange(w_, nullptr)->disarm(); }

 private:
  std::shared_ptr<Watch> w_;
};

bool passed(const std::optional<runtime::Clock::time_point>& deadline) {
  // Having no deadline never counts as passed.
  return deadline && runtime::Clock::now() >= *deadline;
}

}  // namespace


// --- Headers ---------------------------------------------------------------

std::optional<std::string_view> Headers::get(std::string_view name) const {
  // Returns the first value whose name matches case-insensitively.
  for (const auto& [k, v] : items_)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : items_)
    if (iequals(k, name)) out.push_back(v);
  return out;
}

// --- Request ---------------------------------------------------------------

Request& Request::header(std::string name, std::string value, bool sensitive) {
  // Appends without replacing, so repeated names all stay and are all sent.
  headers.push_back({std::move(name), std::move(value), sensitive});
  return *this;
}

Request& Request::bearer_auth(std::string_view token) {
  // Marked sensitive so describe_headers redacts the token in the debug log.
  return header("Authorization", "Bearer " + std::string(token), true);
}

Request& Request::json(const base::Json& value) {
  body = base::dump_compact(value);
  // Drops any Content-Type the request already has, whatever its case, so exactly one remains; as
  // a request header it also replaces a client default of that name.
  std::erase_if(headers, [](const Header& h) { return iequals(h.name, "content-type"); });
  return header("Content-Type", "application/json");
}

Request& Request::form(const std::vector<std::pair<std::string, std::string>>& fields) {
  body = form_urlencode(fields);
  std::erase_if(headers, [](const Header& h) { return iequals(h.name, "content-type"); });
  return header("Content-Type", "application/x-www-form-urlencoded");
}

std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& fields) {
  // Letters, digits and *-._ stay as they are, a space becomes '+', and every other byte becomes
  // %XX in upper-case hex. Example: key "a b", value "x&y" gives "a+b=x%26y". No fields give "".
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  auto encode = [&](std::string_view s) {
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        out += HEX[c >> 4];
        out += HEX[c & 15];
      }
    }
  };
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    encode(k);
    out += '=';
    encode(v);
  }
  return out;
}

// --- HttpClient ------------------------------------------------------------

Result<HttpClient> HttpClient::build(ClientOptions options) {
  auto engine = detail::Engine::instance();
  // A failure to get the shared engine surfaces as a builder error carrying the engine's full
  // error text.
  if (!engine) return base::fail(builder_error(std::nullopt, engine.error().full_text()));
  TORVEL_TRY(check_headers(options.default_headers, std::nullopt));
  if (options.user_agent && !is_header_value(*options.user_agent))
    return base::fail(builder_error(std::nullopt, "invalid HTTP header value for `User-Agent`"));
  auto state = std::make_shared<detail::ClientState>();
  state->options = std::move(options);
  // A zero limit is raised to one byte.
  if (state->options.max_buffered_body == 0) state->options.max_buffered_body = 1;
  if (state->options.max_body == 0) state->options.max_body = 1;
  // As OpenSSL and Python read them: a trust store other than the system's.
  for (auto [var, slot] : {std::pair{"SSL_CERT_FILE", &state->ca_file}, std::pair{"SSL_CERT_DIR", &state->ca_dir}})
    if (const char* v = std::getenv(var); v && *v) *slot = v;
  if (state->options.cookie_store) {
    // Created only with a cookie store; it then shares cookies, TLS sessions and DNS lookups among
    // this client's transfers.
    state->share = curl_share_init();
    if (!state->share) return base::fail(builder_error(std::nullopt, "cannot create the cookie store"));
    // Only the engine's strand ever uses the share, so it needs no lock callbacks.
    curl_share_setopt(state->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    curl_share_setopt(state->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(state->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  return HttpClient(std::move(state));
}

const ClientOptions& HttpClient::options() const { return state_->options; }

runtime::Task<Result<Response>> HttpClient::send(Request request, const runtime::CancellationToken* token) const {
  auto plan = make_plan(*state_, std::move(request));
  TORVEL_CO_TRY(plan);
  if (base::diagnostics_enabled())
    base::debug("sending HTTP request", {{"method", plan->method},
                                         {"url", plan->display_url},
                                         {"headers", describe_headers(plan->headers)}});
  auto t = std::make_shared<detail::Transfer>(state_, std::move(*plan));
  runtime::CancellationToken::Registration reg;
  // The registration holds the transfer weakly, so it never keeps it alive and does nothing once
  // it is gone.
  if (token) reg = token->on_cancel([w = std::weak_ptr<detail::Transfer>(t)] {
    if (auto t = w.lock()) t->abort();
  });
  // Named, not built inside the co_await expression: g++ 12 destroys closure
  // temporaries of a co_await expression twice, dropping references to t.
  auto head_arrived = detail::await_event<Result<void>>(
      [t](detail::HeadCompletion done) { t->start(std::move(done)); }, [t] { t->abort(); });
  Result<void> head = co_await std::move(head_arrived);
  // Cancelling the token after the head arrives no longer aborts the transfer; body reads take a
  // token of their own.
  reg.reset();
  TORVEL_CO_TRY(head);
  co_return Response(std::move(t));
}

runtime::Task<runtime::Bounded<Result<Response>>> HttpClient::send_within(
    Request request, const runtime::CancellationToken& token,
    std::optional<runtime::Clock::time_point> deadline) const {
  using Out = runtime::Bounded<Result<Response>>;
  // Nothing goes on the wire once the wait is already over.
  if (token.is_cancelled()) co_return Out{runtime::StopReason::Cancelled, std::nullopt};
  if (passed(deadline)) co_return Out{runtime::StopReason::Deadline, std::nullopt};
  auto plan = make_plan(*state_, std::move(request));
  // A bad request is a result, not a stop: it carries StopReason::None with the builder error.
  if (!plan) co_return Out{runtime::StopReason::None, Result<Response>(base::fail(std::move(plan.error())))};
  if (base::diagnostics_enabled())
    base::debug("sending HTTP request", {{"method", plan->method},
                                         {"url", plan->display_url},
                                         {"headers", describe_headers(plan->headers)}});
  auto t = std::make_shared<detail::Transfer>(state_, std::move(*plan));
  // The watch is armed before the transfer starts, and settling wraps the head completion so it
  // settles the watch before resuming this coroutine.
  ArmedWatch watch(Watch::arm(co_await asio::this_coro::executor, t, token, deadline));
  auto head_arrived = detail::await_event<Result<void>>(
      [t, &watch](detail::HeadCompletion done) { t->start((*watch).settling<Result<void>>(std::move(done))); },
      [t] { t->abort(); });
  Result<void> head = co_await std::move(head_arrived);
  // A StopReason other than None means the token or deadline fired before the head completed.
  const runtime::StopReason why = watch.disarm();
  // The token fired after the head completed, when the settled watch ignored it: the transfer is
  // still aborted and the call reports Cancelled.
  if (why == runtime::StopReason::None && token.is_cancelled()) {
    t->abort();
    co_return Out{runtime::StopReason::Cancelled, std::nullopt};
  }
  // A stop wins over the head's outcome, even a successful one, and the response is discarded.
  if (why != runtime::StopReason::None) co_return Out{why, std::nullopt};
  if (!head) co_return Out{runtime::StopReason::None, Result<Response>(base::fail(std::move(head.error())))};
  co_return Out{runtime::StopReason::None, Result<Response>(Response(std::move(t)))};
}

// --- Response --------------------------------------------------------------

Response::Response(std::shared_ptr<detail::Transfer> t) : t_(std::move(t)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&& o) noexcept {
  if (this != &o) {
    // The transfer this Response held until now is released before it takes the other's.
    if (t_) t_->release();
    t_ = std::move(o.t_);
  }
  return *this;
}
Response::~Response() {
  // A moved-from Response has no transfer and releases nothing.
  if (t_) t_->release();
}

int Response::status() const { return t_->head().status; }
const Headers& Response::headers() const { return t_->head().headers; }
const std::string& Response::url() const { return t_->head().url; }

std::optional<std::uint64_t> Response::content_length() const {
  auto v = headers().get("content-length");
  if (!v) return std::nullopt;
  std::uint64_t n = 0;
  // The whole value must be decimal digits: " 12", "+12" or "12, 12" give nullopt, as does one too
  // big for 64 bits.
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (ec != std::errc() || end != v->data() + v->size()) return std::nullopt;
  return n;
}

Result<void> Response::error_for_status() const {
  int s = status();
  // Only 400..599 count as failures; 1xx, 2xx and 3xx codes pass.
  if (s < 400 || s > 599) return {};
  auto f = HttpError::Fields::of(HttpError::Kind::Status, url());
  f.status = s;
  return base::fail(http_error(std::move(f)));
}

runtime::Task<Result<std::optional<std::string>>> Response::next_chunk(const runtime::CancellationToken* token) {
  // A chunk already buffered returns at once, without suspending or touching the token.
  if (auto ready = t_->try_take()) co_return std::move(*ready);
  runtime::CancellationToken::Registration reg;
  // The token aborts the transfer only while this one wait is pending.
  if (token) reg = token->on_cancel([w = std::weak_ptr<detail::Transfer>(t_)] {
    if (auto t = w.lock()) t->abort();
  });
  auto t = t_;
  auto arrived = detail::await_event<detail::ChunkResult>(
      [t](detail::ChunkCompletion done) { t->wait_chunk(std::move(done)); }, [t] { t->abort(); });
  detail::ChunkResult chunk = co_await std::move(arrived);
  // An empty optional inside the result marks the end of the body, as bytes reads it.
  co_return chunk;
}

runtime::Task<runtime::Bounded<Result<std::optional<std::string>>>> Response::next_chunk_within(
    const runtime::CancellationToken& token, std::optional<runtime::Clock::time_point> deadline) {
  using Out = runtime::Bounded<Result<std::optional<std::string>>>;
  if (token.is_cancelled()) co_return Out{runtime::StopReason::Cancelled, std::nullopt};
  // A past deadline aborts the transfer; an already cancelled token above returns without aborting
  // it.
  if (passed(deadline)) {
    t_->abort();
    co_return Out{runtime::StopReason::Deadline, std::nullopt};
  }
  // A buffered chunk is returned only after both checks above, so a stopped wait never yields
  // data.
  if (auto ready = t_->try_take()) co_return Out{runtime::StopReason::None, std::move(*ready)};
  auto t = t_;
  ArmedWatch watch(Watch::arm(co_await asio::this_coro::executor, t, token, deadline));
  auto arrived = detail::await_event<detail::ChunkResult>(
      [t, &watch](detail::ChunkCompletion done) {
        t->wait_chunk((*watch).settling<detail::ChunkResult>(std::move(done)));
      },
      [t] { t->abort(); });
  detail::ChunkResult chunk = co_await std::move(arrived);
  const runtime::StopReason why = watch.disarm();
  if (why != runtime::StopReason::None) co_return Out{why, std::nullopt};
  // Cancelled after the chunk arrived: the chunk is discarded and Cancelled reported, but the
  // transfer is not aborted here.
  if (token.is_cancelled()) co_return Out{runtime::StopReason::Cancelled, std::nullopt};
  co_return Out{runtime::StopReason::None, std::move(chunk)};
}

runtime::Task<Result<std::string>> Response::bytes(const runtime::CancellationToken* token, std::size_t limit) {
  // The caller's limit can never exceed WHOLE_BODY_LIMIT.
  limit = std::min(limit, WHOLE_BODY_LIMIT);
  std::string out;
  // Reserves up front only when the declared length fits within the limit.
  if (auto n = content_length(); n && *n <= limit) out.reserve(*n);
  for (;;) {
    auto chunk = co_await next_chunk(token);
    TORVEL_CO_TRY(chunk);
    if (!*chunk) co_return out;
    // Checked before appending. Example: with limit 10 and 8 bytes held, a 3-byte chunk gives 11 >
    // 10 and fails; a body of exactly 10 bytes passes.
    if (out.size() + (*chunk)->size() > limit) {
      // Ends the transfer now rather than when the response is dropped.
      t_->abort();
      auto f = HttpError::Fields::of(HttpError::Kind::Body, url());
      f.too_large = true;
      co_return base::fail(http_error(std::move(f), fmt::format("response body exceeds {} bytes", limit)));
    }
    // The first chunk is moved in, not copied, when the reserved capacity would not hold it
    // anyway.
    if (out.empty() && out.capacity() < (*chunk)->size())
      out = std::move(**chunk);
    else
      out += **chunk;
  }
}

runtime::Task<Result<std::string>> Response::text(const runtime::CancellationToken* token, std::size_t limit) {
  auto body = co_await bytes(token, limit);
  TORVEL_CO_TRY(body);
  // Decoding follows the response's own Content-Type header, or UTF-8 when it has none.
  co_return decode_text(*body, headers().get("content-type"));
}

runtime::Task<Result<base::Json>> Response::json(const runtime::CancellationToken* token, std::size_t limit) {
  auto body = co_await bytes(token, limit);
  TORVEL_CO_TRY(body);
  auto parsed = base::parse_json(*body);
  // A body that is not valid JSON becomes a Decode error naming the response URL.
  if (!parsed) co_return base::fail(decode_error(url(), parsed.error().full_text()));
  co_return std::move(*parsed);
}

}  // namespace torvel::net
