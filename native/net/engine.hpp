// The process-wide curl engine: the curl multi handle lives on one strand of
// the runtime and drives every transfer with epoll, so the thread count never
// grows with the number of requests, and an answer is read and handed to its
// coroutine by the runtime thread that the socket woke, with no thread of its
// own in between. Other code talks to it only through post().
//
// Connections: a transfer never waits for another transfer's stream. Over
// HTTP/1.1 each busy connection is passed over and a new one opened. An https
// origin that may speak HTTP/2 is admitted in steps: while its protocol is
// unknown one transfer (the probe) connects and the rest wait for its ALPN
// answer; once it is known to multiplex, transfers fill the open connections'
// streams, and only one transfer at a time opens a further connection, the
// others waiting for it instead of each opening its own.
#pragma once

#include <curl/curl.h>

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <chrono>
#include <cstdint>
#include <cstddef>
#include <deque>
#include <string>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"

namespace torvel::net::detail {

class Transfer;

class Engine {
 public:
  // Starts the engine on first use; the engine lives until the process ends
  // (never torn down, so no exit-time ordering problems with the runtime).
  static base::Result<Engine*> instance();

  // Runs fn on the engine's strand, in posting order.
  void post(std::move_only_function<void()> fn);
  bool on_engine_thread() const { return strand_->running_in_this_thread(); }

  // On the engine's strand only.
  CURLM* multi() const { return multi_; }
  // The TLS sessions and DNS cache of clients without a cookie store.
  CURLSH* share() const { return share_; }
  void add(std::shared_ptr<Transfer> t);
  // Removes the transfer's handle from the multi handle and frees it. An
  // unfinished transfer (cancelled, dropped) that was its connection's only
  // stream closes that connection, so the server stops at once.
  void remove(Transfer& t);
  // Ends a transfer its caller gave up on: removes it as above and, when it
  // was an HTTP/2 stream sharing its connection, makes curl write the
  // stream's reset at once rather than when the connection is next used.
  void cancel(Transfer& t);
  // Lets a transfer its reader released run to its end, unread, when that
  // is cheap (see Transfer::release); ends it as cancel() does when the rest
  // of the body is too long or too slow in coming.
  void drain(Transfer& t);
  // From curl's callbacks: the transfer's connection is up (TLS included).
  void connected(Transfer& t);
  // From the header callback: the final status line's major HTTP version.
  void learned_version(Transfer& t, int major);

  // Streams one HTTP/2 connection carries before another is opened.
  static constexpr std::size_t MAX_STREAMS = 100;
  // Connections curl keeps (busy and idle together); past it the oldest idle
  // one is closed when another goes back to the pool.
  static constexpr std::size_t MAX_CONNECTIONS = 1024;
  // How long and how much a released transfer may still run to free its
  // connection for reuse: a stream's end event is normally followed at once
  // by the few bytes that end its body.
  static constexpr std::chrono::milliseconds DRAIN_TIME{200};
  static constexpr std::uint64_t DRAIN_BYTES = 64 * 1024;

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

 private:
  Engine() = default;
  base::Result<void> start();
  // Waits for the sockets' epoll set to become readable.
  void watch();
  // Hands every ready socket to curl.
  void poll_events();
  // After anything curl did: due timeouts, finished transfers, drains past
  // their time, queues that may move; then the timer for the next of these.
  void settle();
  void arm_timer();
  void drain_finished();
  void expire_drains();

  struct Origin {
    enum class Protocol { Unknown, Http1, Http2 };
    Protocol protocol = Protocol::Unknown;
    std::size_t running = 0;
    bool probing = false;
    bool opening = false;
    std::deque<std::shared_ptr<Transfer>> waiting;
  };
  bool admit(Origin& o, Transfer& t);
  void start(Origin* o, std::shared_ptr<Transfer> t);
  void learn(Transfer& t, Origin::Protocol protocol);
  void release(const std::string& key);
  void release_marked();
  static int on_socket(CURL* easy, curl_socket_t s, int what, void* userp, void* socketp);
  static int on_timer(CURLM* multi, long timeout_ms, void* userp);

  CURLM* multi_ = nullptr;
  int epoll_fd_ = -1;
  std::optional<asio::strand<asio::io_context::executor_type>> strand_;
  std::optional<asio::posix::stream_descriptor> events_;  // epoll_fd_, watched by the runtime
  std::optional<asio::steady_timer> timer_;
  std::optional<std::chrono::steady_clock::time_point> armed_;  // timer_'s expiry while it waits
  std::optional<std::chrono::steady_clock::time_point> deadline_;  // curl's timer
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
  // Released transfers still running, by deadline (all get the same grace).
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::weak_ptr<Transfer>>> draining_;
  CURLSH* share_ = nullptr;
  std::unordered_map<std::string, Origin> origins_;
  // Origins whose queues may move, marked inside curl's callbacks (which
  // must not add handles) and released after them.
  std::vector<std::string> marked_;

};

}  // namespace torvel::net::detail
