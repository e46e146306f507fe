// HTTP client benchmarks, driven by bench/run_net_bench.sh:
//
//   net_stream_bench throughput URL ROUNDS
//       reads URL's body ROUNDS times, block by block; prints MB/s and CPU
//       seconds per GB of body (all threads of the process).
//   net_stream_bench hold URL STREAMS
//       opens STREAMS concurrent streams of a slow server, waits until each has
//       delivered its first block, then prints the threads of the process and
//       the resident memory per open stream.
//   net_stream_bench reuse URL CALLS CONCURRENCY
//       makes CALLS streamed calls, CONCURRENCY at a time; each reads until
//       its "[DONE]" event and drops the response there, as the stream
//       drivers do. The server counts the connections they took.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "net/http.hpp"
#include "runtime/runtime.hpp"

namespace {

using namespace torvel;

// Sums user and system time from getrusage for the whole process, so CPU spent on every runtime
// thread counts, not only the caller's.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

// Returns the number after the line of /proc/self/status that begins with name, or -1 if no line
// does; rfind(name, 0) == 0 is a prefix test and strtol skips the padding, so "VmRSS:   20480 kB"
// gives 20480, and "Threads:" gives a plain count.
long status_field_kib(const char* name) {
  std::ifstream in("/proc/self/status");
  std::string key;
  for (std::string line; std::getline(in, line);)
    if (line.rfind(name, 0) == 0) return std::strtol(line.c_str() + std::string(name).size(), nullptr, 10);
  return -1;
}

// Each round sends one GET and drains the body until next_chunk returns an empty value, so the
// timings include the request as well as the reads. Example: 2 GB in 4 s with 1 CPU second prints
// 500 MB/s and 0.500 CPU s per GB.
int throughput(const std::string& url, int rounds) {
  auto client = net::HttpClient::build({.http1_only = true});
  if (!client) return std::fprintf(stderr, "%s\n", client.error().full_text().c_str()), 1;
  double total_bytes = 0, total_wall = 0, total_cpu = 0;
  size_t blocks = 0;
  for (int round = 0; round < rounds; ++round) {
    auto cpu0 = cpu_seconds();
    auto t0 = std::chrono::steady_clock::now();
    auto got = runtime::block_on([&]() -> runtime::Task<base::Result<size_t>> {
      auto resp = co_await client->send(net::Request::get(url));
      if (!resp) co_return base::fail(resp.error());
      // A response that error_for_status rejects stops the run, so its body never enters the
      // totals.
      if (auto ok = resp->error_for_status(); !ok) co_return base::fail(ok.error());
      size_t bytes = 0;
      for (;;) {
        auto chunk = co_await resp->next_chunk();
        if (!chunk) co_return base::fail(chunk.error());
        if (!*chunk) break;
        bytes += (*chunk)->size();
        // blocks counts chunks over all rounds; the summary divides total bytes by it for the mean
        // block size.
        ++blocks;
      }
      co_return bytes;
    }());
    if (!got) return std::fprintf(stderr, "%s\n", got.error().full_text().c_str()), 1;
    total_wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    total_cpu += cpu_seconds() - cpu0;
    total_bytes += static_cast<double>(*got);
  }
  std::printf("throughput: %.0f MiB in %d rounds, %.1f MB/s, %.3f CPU s per GB, %.1f KiB per block\n",
              total_bytes / (1 << 20), rounds, total_bytes / 1e6 / total_wall, total_cpu / (total_bytes / 1e9),
              total_bytes / 1024 / static_cast<double>(blocks));
  return 0;
}

int hold(const std::string& url, int streams) {
  auto client = net::HttpClient::build({.http1_only = true});
  if (!client) return std::fprintf(stderr, "%s\n", client.error().full_text().c_str()), 1;
  // Warm the runtime and the HTTP engine so the baseline includes them.
  runtime::block_on([]() -> runtime::Task<void> { co_return; }());
  {
    // The warm-up response is destroyed at the closing brace, before the baseline is read, so the
    // baseline includes engine startup but no open stream.
    auto warm = runtime::block_on(client->send(net::Request::get(url)));
    if (!warm) return std::fprintf(stderr, "%s\n", warm.error().full_text().c_str()), 1;
  }
  long threads0 = status_field_kib("Threads:");
  long rss0 = status_field_kib("VmRSS:");
  auto t0 = std::chrono::steady_clock::now();
  auto outcome = runtime::block_on([&]() -> runtime::Task<base::Result<std::vector<net::Response>>> {
    std::vector<runtime::JoinHandle<base::Result<net::Response>>> opening;
    for (int i = 0; i < streams; ++i)
      opening.push_back(runtime::spawn([](net::HttpClient c, std::string u) -> runtime::Task<base::Result<net::Response>> {
        auto resp = co_await c.send(net::Request::get(u));
        if (!resp) co_return base::fail(resp.error());
        auto first = co_await resp->next_chunk();
        if (!first) co_return base::fail(first.error());
        co_return std::move(*resp);
      }(*client, url)));
    std::vector<net::Response> open;
    for (auto& h : opening) {
      auto r = co_await h.join();
      // An empty join result or a failed task aborts the whole measurement with that task's error.
      if (!r || !*r) co_return base::fail(r ? r->error() : base::Error::message("stream task ended without a value"));
      open.push_back(std::move(**r));
    }
    co_return open;
  }());
  if (!outcome) return std::fprintf(stderr, "%s\n", outcome.error().full_text().c_str()), 1;
  double opened_in = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // These readings come while outcome still holds every Response, so rss1 - rss0 is the memory of
  // the open streams.
  long threads1 = status_field_kib("Threads:");
  long rss1 = status_field_kib("VmRSS:");
  // VmRSS is in kB, so a rise of 1024 over 64 streams prints 16.0 KiB per stream.
  std::printf("hold: %zu streams open after %.2f s; threads %ld before, %ld while open; "
              "RSS %.1f MiB before, %.1f MiB while open, %.1f KiB per stream\n",
              outcome->size(), opened_in, threads0, threads1, rss0 / 1024.0, rss1 / 1024.0,
              static_cast<double>(rss1 - rss0) / static_cast<double>(outcome->size()));
  return 0;
}

int reuse(const std::string& url, int calls, int concurrency) {
  auto client = net::HttpClient::build({.http1_only = true});
  if (!client) return std::fprintf(stderr, "%s\n", client.error().full_text().c_str()), 1;
  auto t0 = std::chrono::steady_clock::now();
  auto outcome = runtime::block_on([&]() -> runtime::Task<base::Result<void>> {
    // left is the pool of remaining calls shared by all workers. Each fetch_sub claims one, and a
    // worker stops when the value it took is 0 or below. With calls 3 and concurrency 2, the takes
    // 3, 2 and 1 make three calls, and 0 and -1 end both workers.
    auto left = std::make_shared<std::atomic<int>>(calls);
    std::vector<runtime::JoinHandle<base::Result<void>>> workers;
    for (int i = 0; i < concurrency; ++i)
      workers.push_back(runtime::spawn([](net::HttpClient c, std::string u, std::shared_ptr<std::atomic<int>> left)
                                           -> runtime::Task<base::Result<void>> {
        while (left->fetch_sub(1) > 0) {
          auto resp = co_await c.send(net::Request::get(u));
          if (!resp) co_return base::fail(resp.error());
          // seen gathers the body across chunks, so a "data: [DONE]" marker split over two chunks
          // is still found.
          std::string seen;
          for (;;) {
            auto chunk = co_await resp->next_chunk();
            if (!chunk) co_return base::fail(chunk.error());
            // Every call must reach [DONE]; a body that ends first fails the worker.
            if (!*chunk) co_return base::fail(base::Error::message("the body ended before [DONE]"));
            seen += **chunk;
            // Breaking here leaves the body unread past [DONE]; the response is destroyed when the
            // iteration ends, before the next send on the same client.
            if (seen.find("data: [DONE]") != std::string::npos) break;
          }
        }
        co_return base::Result<void>();
      }(*client, url, left)));
    for (auto& w : workers) {
      auto r = co_await w.join();
      if (!r || !*r) co_return base::fail(r ? r->error() : base::Error::message("worker ended without a value"));
    }
    co_return base::Result<void>();
  }());
  if (!outcome) return std::fprintf(stderr, "%s\n", outcome.error().full_text().c_str()), 1;
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("reuse: %d calls, %d at a time, in %.2f s\n", calls, concurrency, secs);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Each mode needs its exact argument count, and atoi gives 0 for non-numbers. Anything else
  // prints the usage and exits with 2.
  if (argc == 4 && std::string(argv[1]) == "throughput") return throughput(argv[2], std::atoi(argv[3]));
  if (argc == 4 && std::string(argv[1]) == "hold") return hold(argv[2], std::atoi(argv[3]));
  if (argc == 5 && std::string(argv[1]) == "reuse") return reuse(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  std::fprintf(stderr, "usage: %s throughput URL ROUNDS | hold URL STREAMS | reuse URL CALLS CONCURRENCY\n", argv[0]);
  return 2;
}
