// Shared helpers of the HTTP client tests: run an exchange to its end from a
// plain test thread.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "fake_server.hpp"
#include "net/http.hpp"
#include "runtime/runtime.hpp"

namespace torvel::net::testing {

using torvel::testing::FakeServer;

struct Fetched {
  int status = 0;
  Headers headers;
  std::string url;
  std::string body;
};

inline HttpClient make_client(ClientOptions options = {}) {
  auto client = HttpClient::build(std::move(options));
  if (!client) throw std::runtime_error(client.error().full_text());
  return *client;
}

// Sends the request and reads the whole body.
inline Result<Fetched> fetch(const HttpClient& client, Request request,
                             const runtime::CancellationToken* token = nullptr) {
  return runtime::block_on([&]() -> runtime::Task<Result<Fetched>> {
    auto resp = co_await client.send(std::move(request), token);
    if (!resp) co_return base::fail(resp.error());
    auto body = co_await resp->bytes(token);
    if (!body) co_return base::fail(body.error());
    Fetched out;
    out.status = resp->status();
    out.headers = resp->headers();
    out.url = resp->url();
    out.body = std::move(*body);
    co_return out;
  }());
}

// The HTTP client error at the base of `e`, or a test failure.
inline const HttpError& http_error_of(const base::Error& e) {
  const HttpError* h = e.find_cause<HttpError>();
  if (!h) throw std::runtime_error("not an HTTP client error: " + e.full_text());
  return *h;
}

}  // namespace torvel::net::testing
