#include "net/engine.hpp"

#include <sys/epoll.h>
#include <unistd.h>

#include <asio/post.hpp>

#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "net/transfer.hpp"
#include "runtime/runtime.hpp"

namespace torvel::net::detail {
namespace {

// Marks a socket curl has told us about; curl hands it back as socketp.
char KNOWN_SOCKET;

// What the server chose by ALPN on the transfer's TLS connection: 2 for h2,
// 1 for anything else, 0 when it cannot be told (not OpenSSL, no TLS).
int alpn_major(CURL* easy) {
  curl_tlssessioninfo* info = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || !info || !info->internals) return 0;
  if (info->backend != CURLSSLBACKEND_OPENSSL) return 0;
  const unsigned char* proto = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(static_cast<SSL*>(info->internals), &proto, &len);
  return len == 2 && proto[0] == 'h' && proto[1] == '2' ? 2 : 1;
}

}  // namespace

base::Result<Engine*> Engine::instance() {
  static base::Result<Engine*> engine = []() -> base::Result<Engine*> {
    if (CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK)
      return base::fail(std::string("cannot initialise libcurl: ") + curl_easy_strerror(rc));
    auto* e = new Engine();  // never freed: see instance()'s comment in the header
    TORVEL_TRY(e->start());
    return e;
  }();
  return engine;
}

base::Result<void> Engine::start() {
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  multi_ = curl_multi_init();
  if (epoll_fd_ < 0 || !multi_)
    return base::fail(std::string("cannot start the HTTP engine: ") + std::strerror(errno));
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Engine::on_socket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Engine::on_timer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_MAX_CONCURRENT_STREAMS, static_cast<long>(MAX_STREAMS));
  // curl's own bound is four connections per transfer in progress, so a lull
  // between bursts of calls closes most of the connections the burst opened
  // and the next burst connects again.
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(MAX_CONNECTIONS));
  // One TLS session cache and DNS cache for every client: a new connection
  // to a known origin resumes its session instead of a full handshake. Only
  // the engine's strand touches it, so it needs no locks.
  share_ = curl_share_init();
  if (!share_) return base::fail("cannot start the HTTP engine: out of memory");
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  strand_.emplace(asio::make_strand(runtime::io()));
  events_.emplace(*strand_, epoll_fd_);
  timer_.emplace(*strand_);
  asio::post(*strand_, [this] { watch(); });
  return {};
}

void Engine::post(std::move_only_function<void()> fn) {
  // Posted from a runtime thread, this runs on that same thread right after
  // the current handler: no other thread is woken for it.
  asio::post(*strand_, [this, fn = std::move(fn)]() mutable {
    fn();
    settle();
  });
}

void Engine::watch() {
  // The runtime's reactor reports the epoll set when it turns readable; the
  // wait is armed before the set is read, so readiness that comes while it is
  // read (or just before) still ends a wait.
  events_->async_wait(asio::posix::stream_descriptor::wait_read, [this](std::error_code ec) {
    if (ec == asio::error::operation_aborted) return;
    watch();
    poll_events();
    settle();
  });
}

void Engine::poll_events() {
  constexpr int MAX_EVENTS = 256;
  // Sockets are watched level-triggered: one left with unread data is
  // reported again, so reading goes on until nothing is ready. Past a bound
  // the rest goes to the back of the strand's queue, letting commands in.
  epoll_event events[MAX_EVENTS];
  for (int round = 0; round < 64; ++round) {
    int n = epoll_wait(epoll_fd_, events, MAX_EVENTS, 0);
    if (n <= 0) return;
    int running = 0;
    for (int i = 0; i < n; ++i) {
      uint32_t got = events[i].events;
      int flags = 0;
      if (got & EPOLLIN) flags |= CURL_CSELECT_IN;
      if (got & EPOLLOUT) flags |= CURL_CSELECT_OUT;
      if (got & (EPOLLERR | EPOLLHUP)) flags |= CURL_CSELECT_ERR;
      curl_multi_socket_action(multi_, events[i].data.fd, flags, &running);
    }
    drain_finished();
  }
  asio::post(*strand_, [this] {
    poll_events();
    settle();
  });
}

void Engine::settle() {
  for (int round = 0;; ++round) {
    drain_finished();
    expire_drains();
    release_marked();
    // A transfer just added asks for an immediate timeout: run it now rather
    // than after another trip through the reactor.
    if (!deadline_ || *deadline_ > std::chrono::steady_clock::now() || round >= 16) break;
    deadline_.reset();
    int running = 0;
    curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
  }
  arm_timer();
}

void Engine::arm_timer() {
  std::optional<std::chrono::steady_clock::time_point> wake = deadline_;
  if (!draining_.empty() && (!wake || draining_.front().first < *wake)) wake = draining_.front().first;
  // curl moves its timeout on nearly every step. A timer already set to go
  // off no later than needed is left alone: going off early only costs a
  // look at the clock, while setting it anew costs a cancelled wait and a
  // new one. So is one no longer needed at all.
  if (!wake || (armed_ && *armed_ <= *wake)) return;
  armed_ = wake;
  timer_->expires_at(*wake);
  timer_->async_wait([this](std::error_code ec) {
    if (ec) return;  // re-armed or cancelled meanwhile
    armed_.reset();
    if (deadline_ && *deadline_ <= std::chrono::steady_clock::now()) {
      deadline_.reset();
      int running = 0;
      curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
    }
    settle();
  });
}

void Engine::add(std::shared_ptr<Transfer> t) {
  if (!t->plan_.may_multiplex) {
    start(nullptr, std::move(t));
    return;
  }
  Origin& o = origins_[t->plan_.origin];
  if (o.waiting.empty() && admit(o, *t)) {
    start(&o, std::move(t));
  } else {
    t->queued_ = true;
    o.waiting.push_back(std::move(t));
  }
}

bool Engine::admit(Origin& o, Transfer& t) {
  switch (o.protocol) {
    case Origin::Protocol::Http1:
      return true;
    case Origin::Protocol::Unknown:
      if (o.probing) return false;
      o.probing = true;
      t.role_ = Transfer::Role::Probe;
      return true;
    case Origin::Protocol::Http2:
      if (o.opening) return false;
      // Every open connection's streams are taken (as far as we can tell):
      // this transfer opens the next connection and the rest wait for it.
      if (o.running > 0 && o.running % MAX_STREAMS == 0) {
        o.opening = true;
        t.role_ = Transfer::Role::Opener;
      }
      return true;
  }
  return true;
}

void Engine::start(Origin* o, std::shared_ptr<Transfer> t) {
  CURL* easy = t->easy_;
  t->queued_ = false;
  // Waiting for a connection that may multiplex only pays where one can: a
  // cleartext or HTTP/1.1 origin would make a transfer wait for a busy
  // connection's whole exchange.
  bool pipewait = o && o->protocol != Origin::Protocol::Http1;
  curl_easy_setopt(easy, CURLOPT_PIPEWAIT, pipewait ? 1L : 0L);
  if (o) {
    ++o->running;
    t->counted_ = true;
  }
  active_.emplace(easy, std::move(t));
  curl_multi_add_handle(multi_, easy);
}

void Engine::connected(Transfer& t) {
  if (t.role_ == Transfer::Role::Probe) {
    int major = alpn_major(t.easy_);
    if (major) learn(t, major == 2 ? Origin::Protocol::Http2 : Origin::Protocol::Http1);
  } else if (t.role_ == Transfer::Role::Opener) {
    auto it = origins_.find(t.plan_.origin);
    if (it != origins_.end()) it->second.opening = false;
    t.role_ = Transfer::Role::Plain;
    marked_.push_back(t.plan_.origin);
  }
}

void Engine::learned_version(Transfer& t, int major) {
  if (t.role_ == Transfer::Role::Probe && major > 0)
    learn(t, major >= 2 ? Origin::Protocol::Http2 : Origin::Protocol::Http1);
}

void Engine::learn(Transfer& t, Origin::Protocol protocol) {
  auto it = origins_.find(t.plan_.origin);
  if (it == origins_.end()) return;
  it->second.protocol = protocol;
  it->second.probing = false;
  t.role_ = Transfer::Role::Plain;
  marked_.push_back(t.plan_.origin);
}

void Engine::release(const std::string& key) {
  auto it = origins_.find(key);
  if (it == origins_.end()) return;
  Origin& o = it->second;
  while (!o.waiting.empty() && admit(o, *o.waiting.front())) {
    std::shared_ptr<Transfer> t = std::move(o.waiting.front());
    o.waiting.pop_front();
    start(&o, std::move(t));
  }
}

void Engine::release_marked() {
  while (!marked_.empty()) {
    std::vector<std::string> keys;
    keys.swap(marked_);
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    for (const auto& k : keys) release(k);
  }
}

void Engine::remove(Transfer& t) {
  if (!t.easy_) return;
  CURL* easy = t.easy_;
  std::shared_ptr<Transfer> keep;
  if (t.queued_) {
    auto it = origins_.find(t.plan_.origin);
    if (it != origins_.end()) {
      auto& q = it->second.waiting;
      auto pos = std::find_if(q.begin(), q.end(), [&](const auto& p) { return p.get() == &t; });
      if (pos != q.end()) {
        keep = std::move(*pos);
        q.erase(pos);
      }
    }
    t.queued_ = false;
  }
  bool unfinished = !t.curl_done_;
  // Cutting an HTTP/2 stream makes curl queue an RST_STREAM that does not go
  // out until the connection is next used, so the server would go on
  // producing. A connection left without streams is closed outright instead.
  if (unfinished) curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  curl_multi_remove_handle(multi_, easy);
  curl_easy_cleanup(easy);
  t.easy_ = nullptr;
  curl_slist_free_all(t.header_list_);
  t.header_list_ = nullptr;
  if (t.counted_) {
    t.counted_ = false;
    auto it = origins_.find(t.plan_.origin);
    if (it != origins_.end()) {
      Origin& o = it->second;
      --o.running;
      // A probe or opener that ended before it connected hands its part on.
      if (t.role_ == Transfer::Role::Probe) o.probing = false;
      if (t.role_ == Transfer::Role::Opener) o.opening = false;
      t.role_ = Transfer::Role::Plain;
      marked_.push_back(t.plan_.origin);
    }
  }
  active_.erase(easy);  // may drop the last reference to t: keep this last
}

void Engine::cancel(Transfer& t) {
  bool in_curl = t.easy_ && !t.queued_ && !t.curl_done_ && t.counted_ && active_.contains(t.easy_);
  std::string origin = t.plan_.origin;
  remove(t);
  if (!in_curl) return;
  auto o = origins_.find(origin);
  if (o == origins_.end() || o->second.protocol != Origin::Protocol::Http2) return;
  // Removing an HTTP/2 stream makes curl queue its RST_STREAM in the
  // connection's output buffer without writing it, so while other streams
  // keep the connection open the server goes on serving a stream nobody
  // reads, until one of them next sends. Pausing and resuming one of those
  // streams makes curl flush that buffer (the window update it sends goes
  // out with the reset). Every live stream of the origin is nudged, as
  // there is no telling which of its connections carried the stream.
  for (auto& [easy, other] : active_) {
    if (other->plan_.origin != origin || !other->counted_ || other->curl_done_) continue;
    {
      std::lock_guard lock(other->m_);
      if (other->paused_) continue;  // its resume is the reader's to make
    }
    curl_easy_pause(easy, CURLPAUSE_RECV);
    curl_easy_pause(easy, CURLPAUSE_CONT);
  }
}

void Engine::drain(Transfer& t) {
  bool in_curl = t.easy_ && !t.queued_ && !t.curl_done_ && active_.contains(t.easy_);
  if (!in_curl || t.client_->options.no_idle_pool) {
    cancel(t);
    return;
  }
  t.draining_ = true;
  draining_.emplace_back(std::chrono::steady_clock::now() + DRAIN_TIME, t.weak_from_this());
  // A transfer paused for its reader would never move again: hand curl's
  // held data to the discarding writer.
  t.resume();
}

void Engine::expire_drains() {
  auto now = std::chrono::steady_clock::now();
  while (!draining_.empty() && draining_.front().first <= now) {
    std::shared_ptr<Transfer> t = draining_.front().second.lock();
    draining_.pop_front();
    if (t && t->easy_ && !t->curl_done_) cancel(*t);
  }
}

// curl asks us to watch (or stop watching) a socket. Level-triggered epoll, so
// readiness that arrives between two waits is never lost.
int Engine::on_socket(CURL*, curl_socket_t s, int what, void* userp, void* socketp) {
  auto* self = static_cast<Engine*>(userp);
  if (what == CURL_POLL_REMOVE) {
    epoll_ctl(self->epoll_fd_, EPOLL_CTL_DEL, s, nullptr);
    curl_multi_assign(self->multi_, s, nullptr);
    return 0;
  }
  epoll_event ev{};
  ev.events = (what & CURL_POLL_IN ? uint32_t{EPOLLIN} : 0u) | (what & CURL_POLL_OUT ? uint32_t{EPOLLOUT} : 0u);
  ev.data.fd = s;
  if (socketp) {
    epoll_ctl(self->epoll_fd_, EPOLL_CTL_MOD, s, &ev);
  } else if (epoll_ctl(self->epoll_fd_, EPOLL_CTL_ADD, s, &ev) != 0 && errno == EEXIST) {
    epoll_ctl(self->epoll_fd_, EPOLL_CTL_MOD, s, &ev);
  }
  curl_multi_assign(self->multi_, s, &KNOWN_SOCKET);
  return 0;
}

// Never calls back into curl: the loop acts on the deadline.
int Engine::on_timer(CURLM*, long timeout_ms, void* userp) {
  auto* self = static_cast<Engine*>(userp);
  if (timeout_ms < 0)
    self->deadline_.reset();
  else
    self->deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  return 0;
}

void Engine::drain_finished() {
  int left;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    auto it = active_.find(msg->easy_handle);
    if (it == active_.end()) continue;
    std::shared_ptr<Transfer> t = it->second;
    CURLcode code = msg->data.result;
    t->curl_done_ = true;
    t->finish(code);
    remove(*t);
  }
}

}  // namespace torvel::net::detail
