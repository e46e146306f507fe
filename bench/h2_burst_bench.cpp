// HTTP/2 benchmarks against a TLS server, driven by bench/run_h2_burst.sh:
//
//   h2_burst_bench burst URL CALLS
//       starts CALLS requests at once on one client and waits until every
//       response head is in; prints the time that took and the CPU seconds
//       of the process, then reads every body to its end.
//   h2_burst_bench bomb URL
//       reads a body that inflates without bound block by block until the
//       client's body limit stops it; prints the bytes read, the error and
//       the peak resident memory.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "net/http.hpp"
#include "runtime/runtime.hpp"

namespace {

using namespace torvel;
using Clock = std::chrono::steady_clock;

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

long peak_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

int burst(const std::string& url, int calls) {
  auto client = net::HttpClient::build();
  if (!client) {
    std::printf("cannot build the client: %s\n", client.error().full_text().c_str());
    return 1;
  }
  const double cpu0 = cpu_seconds();
  const auto t0 = Clock::now();
  std::vector<Clock::time_point> head_at(static_cast<size_t>(calls));
  int failed = 0;
  std::string first_error;
  runtime::block_on([&]() -> runtime::Task<void> {
    std::vector<runtime::JoinHandle<base::Result<std::string>>> handles;
    for (int i = 0; i < calls; ++i) {
      handles.push_back(runtime::spawn([](net::HttpClient c, std::string u, Clock::time_point* at)
                                           -> runtime::Task<base::Result<std::string>> {
        auto resp = co_await c.send(net::Request::get(u));
        if (!resp) co_return base::fail(resp.error());
        *at = Clock::now();
        co_return co_await resp->bytes();
      }(*client, url + "?i=" + std::to_string(i), &head_at[static_cast<size_t>(i)])));
    }
    for (auto& h : handles) {
      auto r = *co_await h.join();
      if (!r) {
        if (!failed++) first_error = r.error().full_text();
      }
    }
  }());
  Clock::time_point last = t0;
  for (auto t : head_at) last = std::max(last, t);
  std::printf("calls %d, failed %d%s%s\n", calls, failed, failed ? ": " : "", first_error.c_str());
  std::printf("all response heads in after %.3f s\n", std::chrono::duration<double>(last - t0).count());
  std::printf("CPU seconds of the whole burst (bodies included): %.3f\n", cpu_seconds() - cpu0);
  return failed ? 1 : 0;
}

int bomb(const std::string& url) {
  auto client = net::HttpClient::build();
  if (!client) return 1;
  std::uint64_t read = 0;
  std::string error = "none";
  runtime::block_on([&]() -> runtime::Task<void> {
    auto resp = co_await client->send(net::Request::get(url));
    if (!resp) {
      error = resp.error().full_text();
      co_return;
    }
    for (;;) {
      auto chunk = co_await resp->next_chunk();
      if (!chunk) {
        error = chunk.error().full_text();
        co_return;
      }
      if (!*chunk) co_return;
      read += (*chunk)->size();
    }
  }());
  std::printf("inflated bytes read %llu (%.1f MiB)\n", static_cast<unsigned long long>(read), read / 1048576.0);
  std::printf("error: %s\n", error.c_str());
  std::printf("peak RSS %.1f MiB\n", peak_rss_kib() / 1024.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "burst" && argc == 4) return burst(argv[2], std::atoi(argv[3]));
  if (mode == "bomb" && argc == 3) return bomb(argv[2]);
  std::printf("usage: h2_burst_bench burst URL CALLS | bomb URL\n");
  return 2;
}
