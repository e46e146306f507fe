// A real TLS server for the HTTP client tests: Debian's nginx on two loopback
// ports (one offering HTTP/2 by ALPN, one HTTP/1.1 only), with a throw-away
// certificate authority made with the openssl tool. Nothing of it outlives
// the object: the directory holding keys, configuration and logs is removed.
//
//   TlsServer tls;                         // starts nginx, waits for its ports
//   CaFileScope trust(tls.ca_file());      // SSL_CERT_FILE for clients built now
//   ... requests to tls.url(true, "/hello") (HTTP/2) or tls.url(false, ...) ...
//   auto lines = tls.access_log();         // what nginx finished, and when
//
// Locations: /hello (a small JSON file), /events.sse (a prepared event
// stream), /quiet/* (one event, then silence for ten minutes), /hold/* (one event,
// then the rest after two seconds), /early/401, /early/413, /early/429 (an
// answer given before the request body is read).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fake_server.hpp"

extern char** environ;

namespace torvel::net::testing {

// One request nginx finished, from its access log.
struct AccessLine {
  double at = 0;  // seconds since the epoch when nginx logged it
  int status = 0;
  std::string method;
  std::string uri;
  std::string protocol;  // "HTTP/2.0" or "HTTP/1.1"
  long client_port = 0;  // the same for every request of one connection
  double request_time = 0;
};

// Sets SSL_CERT_FILE (or removes it, for nullptr) until the scope ends.
class CaFileScope {
 public:
  explicit CaFileScope(const char* value) {
    if (const char* old = std::getenv("SSL_CERT_FILE")) old_ = old;
    if (value)
      setenv("SSL_CERT_FILE", value, 1);
    else
      unsetenv("SSL_CERT_FILE");
  }
  explicit CaFileScope(const std::string& value) : CaFileScope(value.c_str()) {}
  ~CaFileScope() {
    if (old_)
      setenv("SSL_CERT_FILE", old_->c_str(), 1);
    else
      unsetenv("SSL_CERT_FILE");
  }
  CaFileScope(const CaFileScope&) = delete;
  CaFileScope& operator=(const CaFileScope&) = delete;

 private:
  std::optional<std::string> old_;
};

class TlsServer {
 public:
  TlsServer() {
    char tmpl[] = "/tmp/torvel-tls-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("tls server: cannot make a directory");
    dir_ = tmpl;
    make_certificates();
    h2_port_ = torvel::testing::closed_port();
    h1_port_ = torvel::testing::closed_port();
    back_port_ = torvel::testing::closed_port();
    write_site();
    start();
  }
  ~TlsServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status;
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  std::string url(bool http2, std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(http2 ? h2_port_ : h1_port_) + std::string(path);
  }
  std::string ca_file() const { return dir_ + "/ca.pem"; }
  std::string file(std::string_view name) const { return dir_ + "/www/" + std::string(name); }

  std::vector<AccessLine> access_log() const {
    std::vector<AccessLine> out;
    std::ifstream in(dir_ + "/access.log");
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> f;
      std::stringstream ss(line);
      for (std::string part; std::getline(ss, part, '|');) f.push_back(part);
      if (f.size() < 7) continue;
      out.push_back({std::stod(f[0]), std::stoi(f[1]), f[2], f[3], f[4], std::stol(f[5]), std::stod(f[6])});
    }
    return out;
  }

  // Waits (up to `limit`) for nginx to log a request for `uri`.
  std::optional<AccessLine> wait_for_log(std::string_view uri, std::chrono::milliseconds limit) const {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (const auto& l : access_log())
        if (l.uri == uri) return l;
      if (std::chrono::steady_clock::now() > end) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  void run(const std::string& command) const {
    std::string full = command + " >>" + dir_ + "/setup.log 2>&1";
    if (std::system(full.c_str()) != 0) throw std::runtime_error("tls server: failed: " + command);
  }

  void write(const std::string& name, const std::string& text) const {
    std::ofstream out(dir_ + "/" + name, std::ios::binary);
    out << text;
  }

  void make_certificates() {
    const std::string d = dir_;
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=torvel-test-ca"
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign"
        " -keyout " + d + "/ca.key -out " + d + "/ca.pem");
    run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=127.0.0.1 -keyout " + d +
        "/server.key -out " + d + "/server.csr");
    write("server.ext",
          "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
          "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n");
    run("openssl x509 -req -days 2 -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
        "/ca.key -CAcreateserial -extfile " + d + "/server.ext -out " + d + "/server.pem");
  }

  void write_site() {
    const std::string d = dir_;
    std::filesystem::create_directories(d + "/www");
    std::filesystem::create_directories(d + "/tmp");
    write("www/hello.json", R"({"hello":"world","n":[1,2,3]})" "\n");
    std::string events;
    for (int i = 0; i < 50; ++i) events += "data: {\"i\":" + std::to_string(i) + "}\n\n";
    events += "data: [DONE]\n\n";
    write("www/events.sse", events);
    // Streams that hold come from a plain backend through the proxy module:
    // nginx notices a client going away from a proxied request at once (and
    // logs it then), while a request it serves itself ends only when it next
    // writes.
    std::string locations = "      location /quiet/ { proxy_pass http://127.0.0.1:" + std::to_string(back_port_) +
                            "; proxy_buffering off; }\n"
                            "      location /hold/ { proxy_pass http://127.0.0.1:" + std::to_string(back_port_) +
                            "; proxy_buffering off; }\n";
    for (int code : {401, 413, 429})
      locations += "      location = /early/" + std::to_string(code) + " { return " + std::to_string(code) +
                   " \"early answer " + std::to_string(code) + "\\n\"; }\n";
    write("locations.conf", locations);
    std::string conf = "daemon off;\nmaster_process off;\nworker_processes 1;\nworker_rlimit_nofile 8192;\n";
    conf += "error_log " + d + "/error.log info;\npid " + d + "/nginx.pid;\n";
    conf += "load_module /usr/lib/nginx/modules/ngx_http_echo_module.so;\n";
    conf += "events { worker_connections 4096; }\nhttp {\n";
    conf += "  log_format t '$msec|$status|$request_method|$uri|$server_protocol|$remote_port|$request_time';\n";
    conf += "  access_log " + d + "/access.log t;\n";
    for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
      conf += std::string("  ") + t + "_temp_path " + d + "/tmp/" + t + ";\n";
    conf += "  types { application/json json; text/event-stream sse; }\n  default_type application/octet-stream;\n";
    conf += "  keepalive_requests 100000;\n  http2_max_concurrent_streams 128;\n  client_max_body_size 0;\n";
    conf += "  ssl_certificate " + d + "/server.pem;\n  ssl_certificate_key " + d + "/server.key;\n";
    conf += "  ssl_protocols TLSv1.2 TLSv1.3;\n";
    conf += "  server { listen 127.0.0.1:" + std::to_string(h2_port_) + " ssl http2; root " + d +
            "/www; include " + d + "/locations.conf; }\n";
    conf += "  server { listen 127.0.0.1:" + std::to_string(h1_port_) + " ssl; root " + d + "/www; include " + d +
            "/locations.conf; }\n";
    conf += "  server { listen 127.0.0.1:" + std::to_string(back_port_) + "; access_log off;\n" + R"(
      location /quiet/ { default_type text/event-stream; echo "data: first"; echo ""; echo_flush; echo_sleep 600; }
      location /hold/ { default_type text/event-stream; echo "data: first"; echo ""; echo_flush; echo_sleep 2;
                        echo "data: last"; echo ""; }
    }
}
)";
    write("nginx.conf", conf);
  }

  void start() {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    std::string log = dir_ + "/nginx.out";
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::string bin = std::filesystem::exists("/usr/sbin/nginx") ? "/usr/sbin/nginx" : "nginx";
    std::string prefix = dir_ + "/", conf = dir_ + "/nginx.conf", errlog = dir_ + "/error.log";
    std::string p = "-p", c = "-c", e = "-e";
    char* argv[] = {bin.data(), p.data(), prefix.data(), c.data(), conf.data(), e.data(), errlog.data(), nullptr};
    int rc = posix_spawnp(&pid_, bin.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("tls server: cannot start nginx");
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!(listening(h2_port_) && listening(h1_port_))) {
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        std::ifstream in(errlog);
        std::stringstream ss;
        ss << in.rdbuf();
        throw std::runtime_error("tls server: nginx exited: " + ss.str());
      }
      if (std::chrono::steady_clock::now() > end) throw std::runtime_error("tls server: nginx did not listen");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  static bool listening(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  }

  std::string dir_;
  int h2_port_ = 0;
  int h1_port_ = 0;
  int back_port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace torvel::net::testing
