// Runs tests/fakes/fake_server.py as a child process for native tests.
//
//   FakeServer server;                       // spawns it, reads its port
//   server.script(R"({"path": "/v1/x", "status": 503})");
//   ... send requests to server.url("/v1/x") ...
//   auto got = server.requests();            // what the server received
//
// The control calls use a tiny blocking HTTP/1.0 exchange over a raw socket,
// never the HTTP layer under test. A failing control call throws, which
// GoogleTest reports as a test failure with the server's message.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#ifndef TORVEL_SOURCE_DIR
#error "TORVEL_SOURCE_DIR must name the source tree (the test targets define it)"
#endif

// Declared here so posix_spawnp passes the child this process's current environment, including the
// no_proxy changes the constructor makes.
extern char** environ;

namespace torvel::testing {

// One request as the fake server reported it through requests(); tests inspect these to see what
// the code under test actually sent.
struct RecordedRequest {
  std::string method;
  std::string path;
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int connection = 0;  // which connection it came on, counted from 1

  // The first header of that name (ASCII case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const {
    // The size check comes first so strncasecmp over k.size() compares the whole name, and a
    // header that is only a prefix of `name` never matches.
    for (const auto& [k, v] : headers)
      if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
    return std::nullopt;
  }
};

class FakeServer {
 public:
  FakeServer() {
    // A proxy from the environment must not swallow loopback test traffic.
    for (const char* var : {"no_proxy", "NO_PROXY"}) {
      const char* old = std::getenv(var);
      std::string hosts = old ? old : "";
      if (hosts.find("127.0.0.1") == std::string::npos) {
        if (!hosts.empty()) hosts += ',';
        hosts += "127.0.0.1,localhost,::1";
        setenv(var, hosts.c_str(), 1);
      }
    }
    spawn();
  }
  ~FakeServer() { stop(); }
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  int port() const { return port_; }
  std::string url(std::string_view path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  // Queues scripted responses (an object or an array, as JSON text or value).
  void script(const nlohmann::json& responses) { control("POST", "script", responses.dump()); }
  void script(std::string_view json_text) { control("POST", "script", std::string(json_text)); }
  // A string literal could convert to both string_view and nlohmann::json, so this exact-match
  // overload settles which one is called.
  void script(const char* json_text) { script(std::string_view(json_text)); }

  // Sends a script and returns the server's status and message instead of
  // throwing; for checking the server's own validation.
  std::pair<int, std::string> try_script(std::string_view json_text) {
    // Unlike control(), this goes to the same endpoint but leaves a non-200 status to the caller.
    return exchange("POST", "/__fake/script", std::string(json_text));
  }

  std::vector<RecordedRequest> requests() {
    auto parsed = nlohmann::json::parse(control("GET", "requests", ""));
    std::vector<RecordedRequest> out;
    for (const auto& r : parsed) {
      // Bodies arrive base64-encoded so arbitrary bytes survive the JSON transport, and headers
      // arrive as [name, value] pairs, which keeps their order and any duplicates.
      RecordedRequest rec{r["method"], r["path"], r["query"], {}, decode_base64(r["body_b64"]), r["connection"]};
      for (const auto& h : r["headers"]) rec.headers.emplace_back(h[0], h[1]);
      out.push_back(std::move(rec));
    }
    return out;
  }

  void reset() { control("POST", "reset", ""); }

 private:
  // The pipes are O_CLOEXEC so that only the dup2'd copies reach the child, as its stdin and
  // stdout. The parent keeps the write end of the child's stdin, and closing it ends the server
  // because of --exit-on-stdin-eof.
  void spawn() {
    int out[2], in[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0)
      throw std::runtime_error("fake server: pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const char* python = std::getenv("TORVEL_PYTHON");
    // An empty or unset TORVEL_PYTHON falls back to "python3", which posix_spawnp looks up on
    // PATH.
    std::string py = python && *python ? python : "python3";
    std::string script = std::string(TORVEL_SOURCE_DIR) + "/tests/fakes/fake_server.py";
    std::string flag = "--exit-on-stdin-eof";
    char* argv[] = {py.data(), script.data(), flag.data(), nullptr};
    int rc = posix_spawnp(&pid_, py.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes the child's pipe ends, so the read below sees EOF if the child exits
    // before writing a line.
    close(out[1]);
    close(in[0]);
    stdin_fd_ = in[1];
    if (rc != 0) {
      close(out[0]);
      throw std::runtime_error("fake server: cannot start " + py);
    }
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    // atoi gives 0 for an empty or non-numeric line, so the check below also catches a server that
    // died or printed something else.
    port_ = std::atoi(line.c_str());
    if (port_ <= 0) {
      stop();
      throw std::runtime_error("fake server: no port on its first line (got '" + line + "')");
    }
  }

  // stop() can be called more than once, since both handles are reset to -1. waitpid is retried on
  // EINTR so the child is always reaped.
  void stop() {
    if (stdin_fd_ >= 0) close(stdin_fd_), stdin_fd_ = -1;
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status;
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
    }
  }

  std::string control(const char* method, const char* name, std::string body) {
    auto [status, text] = exchange(method, std::string("/__fake/") + name, std::move(body));
    if (status != 200)
      throw std::runtime_error("fake server: " + std::string(name) + " answered " + std::to_string(status) +
                               ": " + text);
    return text;
  }

  // Each call opens a fresh connection and sends Connection: close, so reading until recv returns
  // 0 collects the whole answer.
  std::pair<int, std::string> exchange(const std::string& method, const std::string& path, std::string body) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      if (fd >= 0) close(fd);
      throw std::runtime_error("fake server: cannot connect to its control endpoint");
    }
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                      "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    for (size_t sent = 0; sent < req.size();) {
      ssize_t n = send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    std::string resp;
    char buf[65536];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) resp.append(buf, static_cast<size_t>(n));
    close(fd);
    auto head_end = resp.find("\r\n\r\n");
    if (resp.size() < 12 || head_end == std::string::npos)
      throw std::runtime_error("fake server: malformed control answer");
    // In "HTTP/1.1 200 OK" the status code starts at offset 9, and the size check guarantees those
    // bytes exist. The body is whatever follows the first blank line.
    return {std::atoi(resp.c_str() + 9), resp.substr(head_end + 4)};
  }

  // Each alphabet character adds 6 bits, and a byte is emitted whenever 8 or more bits are
  // pending. For "TQ==", T=19 and Q=16 give 12 bits, which yield 0x4D ('M'). The 4 bits left over
  // are dropped, and '=' is skipped.
  static std::string decode_base64(const std::string& in) {
    static constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned acc = 0;
    int bits = 0;
    for (char c : in) {
      auto pos = alphabet.find(c);
      if (pos == std::string_view::npos) continue;  // padding
      acc = (acc << 6) | static_cast<unsigned>(pos);
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        out.push_back(static_cast<char>((acc >> bits) & 0xFF));
      }
    }
    return out;
  }

  // A value of -1 means no child or no open pipe, and port_ stays 0 until spawn() reads a port.
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int port_ = 0;
};

// A loopback port nothing listens on.
inline int closed_port() {
  // Binding to port 0 makes the kernel choose a free ephemeral port. The socket is closed right
  // after its number is read, so nothing is listening on it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace torvel::testing
