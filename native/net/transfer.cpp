#include "net/transfer.hpp"

#include <charconv>
#include <cstring>
#include <string_view>

#include "base/diagnostics.hpp"
#include "net/engine.hpp"

namespace torvel::net::detail {
namespace {

constexpr long MAX_REDIRECTS = 10;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool is_connect_failure(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_PROXY:
      return true;
    default:
      return false;
  }
}

// Replaces every sensitive header value in a text: curl's messages should
// never carry one, but a text that leaves this layer must not even by accident.
std::string scrub(std::string text, const std::vector<Header>& headers) {
  for (const auto& h : headers) {
    if (!h.sensitive || h.value.empty()) continue;
    for (size_t pos; (pos = text.find(h.value)) != std::string::npos;) text.replace(pos, h.value.size(), "[redacted]");
  }
  return text;
}

}  // namespace

ClientState::~ClientState() {
  if (!share) return;
  // Every transfer that used the share holds this state, so they are all gone;
  // the share is still freed on the engine's strand, after anything queued there.
  CURLSH* s = share;
  if (auto engine = Engine::instance(); engine && !(*engine)->on_engine_thread())
    (*engine)->post([s] { curl_share_cleanup(s); });
  else
    curl_share_cleanup(s);
}

Transfer::Transfer(std::shared_ptr<const ClientState> client, Plan plan)
    : client_(std::move(client)), plan_(std::move(plan)) {}

Transfer::~Transfer() = default;

void Transfer::start(HeadCompletion done) {
  {
    std::lock_guard lock(m_);
    if (finished_) {
      done(base::fail(*error_));
      return;
    }
    head_waiter_ = std::move(done);
  }
  auto engine = Engine::instance();
  (*engine)->post([self = shared_from_this()] { self->begin(); });
}

void Transfer::abort() {
  auto engine = Engine::instance();
  (*engine)->post([self = shared_from_this()] {
    std::vector<HeadCompletion> heads;
    std::vector<ChunkCompletion> chunks;
    {
      std::lock_guard lock(self->m_);
      if (!self->finished_) self->fail_locked(self->cancelled_error(self->head_ready_), heads, chunks);
    }
    for (auto& h : heads) h(base::fail(*self->error_));
    for (auto& c : chunks) c(base::fail(*self->error_));
    (*Engine::instance())->cancel(*self);
  });
}

void Transfer::release() {
  auto engine = Engine::instance();
  (*engine)->post([self = shared_from_this()] {
    std::vector<HeadCompletion> heads;
    std::vector<ChunkCompletion> chunks;
    {
      std::lock_guard lock(self->m_);
      if (!self->finished_) self->fail_locked(self->cancelled_error(self->head_ready_), heads, chunks);
      // Nobody reads what is left.
      std::string().swap(self->buffer_);
    }
    for (auto& h : heads) h(base::fail(*self->error_));
    for (auto& c : chunks) c(base::fail(*self->error_));
    if (self->easy_) (*Engine::instance())->drain(*self);
  });
}

void Transfer::begin() {
  {
    std::lock_guard lock(m_);
    if (finished_) return;  // aborted before it began
    started_ = true;
  }
  if (auto configured = configure(); !configured) {
    std::vector<HeadCompletion> heads;
    std::vector<ChunkCompletion> chunks;
    {
      std::lock_guard lock(m_);
      fail_locked(configured.error(), heads, chunks);
    }
    (*Engine::instance())->remove(*this);
    for (auto& h : heads) h(base::fail(*error_));
    return;
  }
  (*Engine::instance())->add(shared_from_this());
}

Result<void> Transfer::configure() {
  const ClientOptions& o = client_->options;
  auto builder_error = [&](std::string detail) {
    return base::fail(http_error(HttpError::Fields::of(HttpError::Kind::Builder, plan_.display_url), std::move(detail)));
  };
  easy_ = curl_easy_init();
  if (!easy_) return builder_error("cannot create a curl handle");
  CURL* e = easy_;
  curl_easy_setopt(e, CURLOPT_PRIVATE, this);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(e, CURLOPT_URL, plan_.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  // curl's receive buffer (16 KiB unless told) is kept by every transfer
  // for its whole life, and an open stream mostly waits: thousands of calls
  // held open at once would keep pages of it each. Stream events are small;
  // a long body costs a few more reads.
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 1024L);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Transfer::on_connected);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, this);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, o.http1_only ? CURL_HTTP_VERSION_1_1 : CURL_HTTP_VERSION_2TLS);
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (client_->ca_file) curl_easy_setopt(e, CURLOPT_CAINFO, client_->ca_file->c_str());
  if (client_->ca_dir) curl_easy_setopt(e, CURLOPT_CAPATH, client_->ca_dir->c_str());
  // The parsed trust store is kept for new connections instead of being
  // rebuilt from the bundle for each one.
  curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 3600L);
  // Traffic to this machine never goes through an environment proxy.
  if (plan_.loopback) curl_easy_setopt(e, CURLOPT_PROXY, "");
  if (o.connect_timeout) curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout->count()));
  if (auto t = plan_.timeout ? plan_.timeout : o.timeout) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(t->count()));
  if (o.redirect == RedirectPolicy::Default) {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
  }
  if (o.no_idle_pool) curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  if (client_->share) {
    curl_easy_setopt(e, CURLOPT_SHARE, client_->share);
    curl_easy_setopt(e, CURLOPT_COOKIEFILE, "");
  } else {
    curl_easy_setopt(e, CURLOPT_SHARE, (*Engine::instance())->share());
  }

  const std::string& m = plan_.method;
  if (m == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (m == "GET" && !plan_.body) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    if (plan_.body) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(plan_.body->size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, plan_.body->data());
    }
    // POST stays implicit so that a 303 (or 301/302) turns it into GET.
    if (m != "POST" || !plan_.body) curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  }

  bool has_content_type = false;
  for (const auto& h : plan_.headers) {
    if (strcasecmp(h.name.c_str(), "content-type") == 0) has_content_type = true;
    std::string line = h.name + (h.value.empty() ? ";" : ": " + h.value);
    curl_slist* next = curl_slist_append(header_list_, line.c_str());
    if (!next) return builder_error("out of memory building headers");
    header_list_ = next;
  }
  // A server that ignores "Expect: 100-continue" would cost a second per request.
  header_list_ = curl_slist_append(header_list_, "Expect:");
  // curl would otherwise label every body as a form.
  if (plan_.body && !has_content_type) header_list_ = curl_slist_append(header_list_, "Content-Type:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, header_list_);
  // curl has its own copies now; error texts still need the secrets to scrub.
  std::erase_if(plan_.headers, [](const Header& h) { return !h.sensitive; });
  plan_.headers.shrink_to_fit();
  return {};
}

size_t Transfer::on_header(char* data, size_t size, size_t n, void* p) {
  auto* self = static_cast<Transfer*>(p);
  size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim (1xx), redirect or final response.
    self->block_headers_.clear();
    self->block_status_ = 0;
    if (line.size() > 5 && line[5] >= '0' && line[5] <= '9') self->http_major_ = line[5] - '0';
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view code = line.substr(sp + 1, 3);
      std::from_chars(code.data(), code.data() + code.size(), self->block_status_);
    }
    return len;
  }
  std::string_view t = trim(line);
  if (t.empty()) {
    self->end_header_block();
    return len;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !self->block_headers_.empty()) {
    // An obsolete folded continuation of the previous header.
    self->block_headers_.back().second += ' ';
    self->block_headers_.back().second += t;
    return len;
  }
  size_t colon = t.find(':');
  if (colon == std::string_view::npos) return len;
  self->block_headers_.emplace_back(std::string(trim(t.substr(0, colon))), std::string(trim(t.substr(colon + 1))));
  return len;
}

int Transfer::on_connected(void* p, char*, char*, int, int) {
  (*Engine::instance())->connected(*static_cast<Transfer*>(p));
  return CURL_PREREQFUNC_OK;
}

void Transfer::end_header_block() {
  int status = block_status_;
  if (status < 200) return;  // 1xx: the real head follows
  (*Engine::instance())->learned_version(*this, http_major_);
  {
    std::lock_guard lock(m_);
    if (head_ready_) return;  // trailers
  }
  if (client_->options.redirect == RedirectPolicy::Default && status >= 300 && status < 400) {
    for (const auto& [k, v] : block_headers_)
      if (strcasecmp(k.c_str(), "location") == 0) return;  // curl follows it
  }
  HeadCompletion waiter;
  {
    std::lock_guard lock(m_);
    set_head_locked(status, std::move(block_headers_));
    waiter = std::move(head_waiter_);
  }
  block_headers_.clear();
  drop_sent_body();
  if (waiter) waiter({});
}

void Transfer::drop_sent_body() {
  // The final head is in, so curl follows no redirect and resends nothing
  // for this exchange; once all of the body is out, the transfer's copy of
  // it can go (a stream may stay open for minutes).
  if (!plan_.body || plan_.body->empty()) return;
  curl_off_t sent = 0;
  if (curl_easy_getinfo(easy_, CURLINFO_SIZE_UPLOAD_T, &sent) != CURLE_OK) return;
  if (sent < static_cast<curl_off_t>(plan_.body->size())) return;
  std::string().swap(*plan_.body);
}

void Transfer::set_head_locked(int status, std::vector<std::pair<std::string, std::string>> headers) {
  head_.status = status;
  head_.headers = Headers(std::move(headers));
  char* url = nullptr;
  curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &url);
  head_.url = url ? redact_url(url) : plan_.display_url;
  head_ready_ = true;
}

size_t Transfer::on_write(char* data, size_t size, size_t n, void* p) {
  auto* self = static_cast<Transfer*>(p);
  size_t len = size * n;
  if (self->draining_) {
    // Past the allowance the write error ends the transfer, and curl closes
    // a connection whose body it did not finish.
    self->drained_ += len;
    return self->drained_ > Engine::DRAIN_BYTES ? 0 : len;
  }
  ChunkCompletion waiter;
  std::string block;
  {
    std::lock_guard lock(self->m_);
    if (!self->head_ready_) return len;  // the body of a redirect being followed
    if (self->buffer_.size() >= self->client_->options.max_buffered_body) {
      // curl hands the same bytes back after the reader unpauses us.
      self->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    // Counted after decoding: what a compressed body inflates to is what
    // costs memory and time.
    if (self->received_ + len > self->client_->options.max_body) {
      self->too_large_ = true;
      return 0;  // curl ends the transfer with a write error
    }
    self->received_ += len;
    self->buffer_.append(data, len);
    if (self->chunk_waiter_) {
      block.swap(self->buffer_);
      waiter = std::move(self->chunk_waiter_);
    }
  }
  if (waiter) waiter(std::optional<std::string>(std::move(block)));
  return len;
}

void Transfer::resume() {
  {
    std::lock_guard lock(m_);
    resume_posted_ = false;
    if (!paused_ || !easy_) return;
    paused_ = false;
  }
  // May call on_write before it returns; no lock may be held here.
  CURLcode code = curl_easy_pause(easy_, CURLPAUSE_CONT);
  if (code == CURLE_OK) return;
  // Handing back the data held while paused failed (a write past the body
  // limit, say). curl then returns at once, before it arms the transfer's
  // socket or timer again: it would never run again nor be reported done,
  // leaving its reader waiting for ever. It is ended here instead.
  finish(code);
  (*Engine::instance())->remove(*this);
}

std::optional<ChunkResult> Transfer::try_take() {
  std::lock_guard lock(m_);
  if (!buffer_.empty()) {
    std::string block;
    block.swap(buffer_);
    if (paused_ && !resume_posted_) {
      resume_posted_ = true;
      (*Engine::instance())->post([self = shared_from_this()] { self->resume(); });
    }
    return ChunkResult(std::move(block));
  }
  if (finished_) {
    if (error_) return ChunkResult(base::fail(*error_));
    return ChunkResult(std::nullopt);
  }
  return std::nullopt;
}

void Transfer::wait_chunk(ChunkCompletion done) {
  std::optional<ChunkResult> ready;
  {
    std::lock_guard lock(m_);
    if (buffer_.empty() && !finished_) {
      chunk_waiter_ = std::move(done);
      return;
    }
  }
  ready = try_take();
  done(std::move(*ready));
}

void Transfer::fail_locked(base::Error e, std::vector<HeadCompletion>& heads, std::vector<ChunkCompletion>& chunks) {
  finished_ = true;
  error_ = std::move(e);
  if (head_waiter_) heads.push_back(std::move(head_waiter_));
  if (chunk_waiter_) chunks.push_back(std::move(chunk_waiter_));
}

void Transfer::finish(CURLcode code) {
  std::vector<HeadCompletion> heads;
  std::vector<ChunkCompletion> chunks;
  std::optional<std::string> rest;
  {
    std::lock_guard lock(m_);
    if (finished_) return;
    if (code == CURLE_OK && !head_ready_ && block_status_ >= 200) {
      // A 3xx we expected curl to follow but it did not: it is the answer.
      set_head_locked(block_status_, std::move(block_headers_));
    }
    if (code != CURLE_OK || !head_ready_) {
      fail_locked(failure(code, head_ready_), heads, chunks);
    } else {
      finished_ = true;
      if (head_waiter_) heads.push_back(std::move(head_waiter_));
      if (chunk_waiter_) {
        chunks.push_back(std::move(chunk_waiter_));
        if (!buffer_.empty()) rest.emplace().swap(buffer_);
      }
    }
  }
  if (error_ && base::diagnostics_enabled())
    base::debug("HTTP request failed", {{"url", plan_.display_url}, {"error", error_->full_text()}});
  for (auto& h : heads) h(error_ ? Result<void>(base::fail(*error_)) : Result<void>());
  for (auto& c : chunks) {
    if (error_)
      c(base::fail(*error_));
    else
      c(std::move(rest));
  }
}

base::Error Transfer::failure(CURLcode code, bool head_ready) const {
  auto f = HttpError::Fields::of(head_ready ? HttpError::Kind::Body : HttpError::Kind::Request, plan_.display_url);
  long redirects = 0;
  curl_off_t connect_time = 0;
  if (easy_) {
    curl_easy_getinfo(easy_, CURLINFO_REDIRECT_COUNT, &redirects);
    curl_easy_getinfo(easy_, CURLINFO_CONNECT_TIME_T, &connect_time);
  }
  if (too_large_) {
    f.too_large = true;
    return http_error(std::move(f), "response body exceeds " + std::to_string(client_->options.max_body) + " bytes");
  }
  f.timeout = code == CURLE_OPERATION_TIMEDOUT;
  f.connect = is_connect_failure(code) || (f.timeout && !head_ready && connect_time == 0);
  switch (code) {
    case CURLE_TOO_MANY_REDIRECTS:
      f.kind = HttpError::Kind::Redirect;
      break;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      f.kind = redirects > 0 ? HttpError::Kind::Redirect : HttpError::Kind::Builder;
      break;
    case CURLE_BAD_CONTENT_ENCODING:
      f.kind = HttpError::Kind::Decode;
      break;
    case CURLE_OK:  // finished without a final head
      return http_error(std::move(f), "the server sent no response head");
    default:
      break;
  }
  std::string detail = errbuf_[0] ? std::string(errbuf_) : std::string(curl_easy_strerror(code));
  return http_error(std::move(f), scrub(std::move(detail), plan_.headers));
}

base::Error Transfer::cancelled_error(bool head_ready) const {
  auto f = HttpError::Fields::of(head_ready ? HttpError::Kind::Body : HttpError::Kind::Request, plan_.display_url);
  f.cancelled = true;
  return http_error(std::move(f), "the request was cancelled");
}

}  // namespace torvel::net::detail
