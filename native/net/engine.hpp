// The process-wide curl engine: one thread owns the curl multi handle and
// drives every transfer with epoll, so the thread count never grows with the
// number of requests. Other threads talk to it only through post().
#pragma once

#include <curl/curl.h>

#include <chrono>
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
  // (never torn down, so no exit-time ordering problems with its thread).
  static base::Result<Engine*> instance();

  // Runs fn on the curl thread, in posting order.
  void post(std::move_only_function<void()> fn);
  bool on_engine_thread() const { return std::this_thread::get_id() == thread_id_; }

  // Curl thread only.
  CURLM* multi() const { return multi_; }
  void add(std::shared_ptr<Transfer> t);
  // Removes the transfer's handle from the multi handle and frees it.
  void remove(Transfer& t);

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

 private:
  Engine() = default;
  base::Result<void> start();
  void run();
  void run_commands();
  void drain_finished();
  static int on_socket(CURL* easy, curl_socket_t s, int what, void* userp, void* socketp);
  static int on_timer(CURLM* multi, long timeout_ms, void* userp);

  CURLM* multi_ = nullptr;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  std::thread::id thread_id_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;  // curl's timer
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;

  std::mutex m_;
  std::vector<std::move_only_function<void()>> queue_;
  bool wake_pending_ = false;
};

}  // namespace torvel::net::detail
