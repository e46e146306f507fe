// One HTTP exchange as the engine's strand drives it, and the state its awaiting
// callers share with it.
#pragma once

#include <curl/curl.h>

#include <functional>
#include <memory>
#include <mutex>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "net/http.hpp"

namespace torvel::net::detail {

struct ClientState {
  ClientOptions options;
  // The client's own cookie store (with TLS sessions and DNS), when enabled;
  // otherwise transfers use the engine's share.
  CURLSH* share = nullptr;
  // Trust anchors named by SSL_CERT_FILE and SSL_CERT_DIR when the client was built.
  std::optional<std::string> ca_file{};
  std::optional<std::string> ca_dir{};
  ~ClientState();
};

// What send() checked and merged on the caller's thread.
struct Plan {
  std::string method;
  std::string url;
  std::string display_url;  // without userinfo
  std::vector<Header> headers;
  std::optional<std::string> body;
  std::optional<Millis> timeout;
  // "scheme://host:port": transfers to one origin share connections.
  std::string origin;
  // https without http1_only: the origin may multiplex over HTTP/2.
  bool may_multiplex = false;
  bool loopback = false;
};

struct Head {
  int status = 0;
  Headers headers;
  std::string url;
};

using HeadCompletion = std::move_only_function<void(Result<void>)>;
using ChunkResult = Result<std::optional<std::string>>;
using ChunkCompletion = std::move_only_function<void(ChunkResult)>;

class Transfer : public std::enable_shared_from_this<Transfer> {
 public:
  Transfer(std::shared_ptr<const ClientState> client, Plan plan);
  ~Transfer();

  // Any thread. The completion runs once, when the final head arrives or the
  // exchange fails; it must not block (it only hands off to an executor).
  void start(HeadCompletion done);
  // Any thread. Ends the exchange; waiting callers get a cancellation error.
  void abort();
  // Any thread. The reader is done with the exchange (its response was
  // dropped). A body whose rest is small and arrives promptly is read to
  // its end and discarded, so that its connection goes back to the pool;
  // otherwise it ends as abort() does.
  void release();

  // The head, once start() completed successfully.
  const Head& head() const { return head_; }

  // Body blocks: a ready result if one is at hand, else nullopt.
  std::optional<ChunkResult> try_take();
  // Completes once a block, the end or an error is at hand (possibly at once).
  void wait_chunk(ChunkCompletion done);

 private:
  friend class Engine;

  // On the engine's strand.
  void begin();
  Result<void> configure();
  static int on_connected(void* self, char* conn_primary_ip, char* conn_local_ip, int conn_primary_port,
                          int conn_local_port);
  void finish(CURLcode code);
  void resume();
  base::Error failure(CURLcode code, bool head_ready) const;
  base::Error cancelled_error(bool head_ready) const;
  void end_header_block();
  void drop_sent_body();
  void set_head_locked(int status, std::vector<std::pair<std::string, std::string>> headers);
  void fail_locked(base::Error e, std::vector<HeadCompletion>& heads, std::vector<ChunkCompletion>& chunks);
  static size_t on_header(char* data, size_t size, size_t n, void* self);
  static size_t on_write(char* data, size_t size, size_t n, void* self);

  std::shared_ptr<const ClientState> client_;
  Plan plan_;

  // On the engine's strand only.
  CURL* easy_ = nullptr;
  curl_slist* header_list_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE] = {};
  int block_status_ = 0;
  std::vector<std::pair<std::string, std::string>> block_headers_;
  std::uint64_t received_ = 0;  // decoded body bytes
  bool too_large_ = false;
  int http_major_ = 0;  // of the last status line
  // The part this transfer plays in its origin's admission (see Engine).
  enum class Role { Plain, Probe, Opener } role_ = Role::Plain;
  bool queued_ = false;   // waiting in its origin's queue, not yet in curl
  bool counted_ = false;  // counted among its origin's running transfers
  bool curl_done_ = false;  // curl reported it finished
  // Released by its reader: the rest of the body is discarded as it comes.
  bool draining_ = false;
  std::uint64_t drained_ = 0;

  mutable std::mutex m_;
  bool started_ = false;
  bool head_ready_ = false;
  Head head_;
  std::string buffer_;
  bool finished_ = false;
  std::optional<base::Error> error_;
  bool paused_ = false;
  bool resume_posted_ = false;
  HeadCompletion head_waiter_;
  ChunkCompletion chunk_waiter_;
};

}  // namespace torvel::net::detail
