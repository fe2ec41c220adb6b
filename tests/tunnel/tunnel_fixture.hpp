// The tunnel tests' world: one OpenSSH server logging every direct-tcpip request, HTTP servers on
// 127.0.0.1 and ::1 with a large file, curl as the client, and helpers for the status events.
#pragma once

#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>

#include "lib/guarded.hpp"
#include "tests/fixtures/net.hpp"
#include "tests/ssh/ssh_fixture.hpp"

namespace sk::testing {

// Runs a command line and gives its standard output.
inline std::string run_output(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// python3 -m http.server on one loopback address, serving `dir`; ready when it answers, watched
// while the tests run (server.hpp).
class HttpServer {
 public:
  HttpServer(const fs::path& dir, const std::string& bind) {
    port_ = start_on_free_port([&](uint16_t port) {
      port_ = port;
      std::vector<std::string> argv = {"/usr/bin/python3", "-m", "http.server", std::to_string(port),
                                       "--bind", bind, "--directory", dir.string()};
      std::string name = "http.server on " + bind + " port " + std::to_string(port);
      server_.emplace(name, argv, dir.parent_path() / ("http-" + std::to_string(port) + ".log"));
      pid_t pid = server_->pid();
      server_->wait_ready([&] { return process_listens_on(pid, port) && probe(bind); }, "answering HTTP",
                          std::chrono::seconds(20));
    });
  }
  uint16_t port() const { return port_; }

 private:
  bool probe(const std::string& bind) {
    return run_output("curl -s -o /dev/null -w '%{http_code}' -g 'http://" + (bind.find(':') != std::string::npos ? "[" + bind + "]" : bind) +
                      ":" + std::to_string(port_) + "/'") == "200";
  }
  uint16_t port_ = 0;
  std::optional<ServerProcess> server_;
};

// Accepts on `listener` for as long as it is open, serving each client with `serve` (which closes it)
// on a thread of its own. The threads may outlive the server object at the program's exit: whatever
// they share with it goes behind a shared_ptr.
inline void serve_each_client(int listener, std::function<void(int)> serve) {
  std::thread([listener, serve = std::move(serve)] {
    for (;;) {
      int c = ::accept(listener, nullptr, nullptr);
      if (c < 0) return;
      std::thread(serve, c).detach();
    }
  }).detach();
}

// Reads each client to its end of data, then answers "recebi N" (N the bytes read) and closes: a
// destination that needs half-close carried through.
class CountAfterEofServer {
 public:
  CountAfterEofServer() {
    fd_ = bind_loopback(SOCK_STREAM, port_);
    ::listen(fd_, 64);
    serve_each_client(fd_, [](int c) {
      size_t total = 0;
      char buf[4096];
      ssize_t n;
      while ((n = ::recv(c, buf, sizeof buf, 0)) > 0) total += size_t(n);
      std::string answer = "recebi " + std::to_string(total);
      ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(c);
    });
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// The byte at `offset` of what PatternServer sends: changes with every byte and every 4 KiB, so that a
// lost, doubled or moved piece shows.
inline uint8_t pattern_byte(uint64_t offset) { return uint8_t(offset * 7 + (offset >> 12)); }

// Sends `total` bytes of pattern_byte on `fd`, adding what the socket takes to `taken` (when given) as
// it goes; false when the socket stopped taking them (closed, or its send time-out).
inline bool send_pattern(int fd, uint64_t total, std::atomic<uint64_t>* taken = nullptr) {
  std::vector<uint8_t> block(1 << 16);
  uint64_t offset = 0;
  while (offset < total) {
    size_t n = size_t(std::min<uint64_t>(block.size(), total - offset));
    for (size_t i = 0; i < n; ++i) block[i] = pattern_byte(offset + i);
    ssize_t sent = ::send(fd, block.data(), n, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    offset += uint64_t(sent);
    if (taken) *taken += uint64_t(sent);
  }
  return true;
}

// Sends each client `total` bytes of pattern_byte, then closes; counts what the sockets have taken so
// far, which stops growing while the data is not read at the other end.
class PatternServer {
 public:
  static constexpr uint64_t total = 128ull << 20;
  PatternServer() {
    fd_ = bind_loopback(SOCK_STREAM, port_);
    ::listen(fd_, 64);
    serve_each_client(fd_, [sent_total = sent_](int c) {
      send_pattern(c, total, sent_total.get());
      ::close(c);
    });
  }
  uint16_t port() const { return port_; }
  uint64_t sent() const { return sent_->load(); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  // Shared with the sending threads (serve_each_client).
  std::shared_ptr<std::atomic<uint64_t>> sent_ = std::make_shared<std::atomic<uint64_t>>(0);
};

// Greets each client with `greeting`, shuts its own sending side at once, then reads the client to its
// end of data: a destination that needs half-close carried toward the client. What each client sent
// afterwards is recorded as the number of bytes that followed pattern_byte in order, or -1 when one
// did not.
class GreetThenListenServer {
 public:
  static constexpr std::string_view greeting = "pronto para receber\n";
  GreetThenListenServer() {
    fd_ = bind_loopback(SOCK_STREAM, port_);
    ::listen(fd_, 64);
    serve_each_client(fd_, [heard = heard_](int c) {
      ::send(c, greeting.data(), greeting.size(), MSG_NOSIGNAL);
      ::shutdown(c, SHUT_WR);
      int64_t in_order = 0;
      std::vector<uint8_t> buf(1 << 16);
      ssize_t n;
      while ((n = ::recv(c, buf.data(), buf.size(), 0)) > 0)
        for (ssize_t i = 0; i < n && in_order >= 0; ++i)
          in_order = buf[size_t(i)] == pattern_byte(uint64_t(in_order)) ? in_order + 1 : -1;
      ::close(c);
      heard->with([&](std::vector<int64_t>& h) { h.push_back(in_order); });
    });
  }
  uint16_t port() const { return port_; }
  // What each client sent, in the order their connections ended.
  std::vector<int64_t> heard() const { return heard_->with([](const std::vector<int64_t>& h) { return h; }); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  // Shared with the reading threads (serve_each_client).
  std::shared_ptr<Guarded<std::vector<int64_t>>> heard_ = std::make_shared<Guarded<std::vector<int64_t>>>();
};

// Asks a SOCKS5 server on `fd` for 127.0.0.1:port without authentication; gives the bytes it answered
// (the method choice and the 10-byte reply, 12 in all), fewer when it closed first.
inline std::string socks5_connect(int fd, uint16_t port) {
  uint8_t req[] = {0x05, 0x01, 0x00, 0x05, 0x01, 0x00, 0x01, 127, 0, 0, 1, uint8_t(port >> 8), uint8_t(port)};
  if (::send(fd, req, sizeof req, MSG_NOSIGNAL) != ssize_t(sizeof req)) return "";
  std::string got;
  char buf[12];
  while (got.size() < sizeof buf) {
    ssize_t n = ::recv(fd, buf, sizeof buf - got.size(), 0);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  return got;
}

class TunnelWorld {
 public:
  static TunnelWorld& get() {
    // Destroyed at exit: the servers must not outlive the test program (they hold its output).
    static TunnelWorld w;
    return w;
  }
  Sshd& sshd() { return *sshd_; }
  const fs::path& key() const { return key_; }
  uint16_t http4() const { return http4_->port(); }
  uint16_t http6() const { return http6_->port(); }
  const std::string& body_sha() const { return sha_; }
  // A port no HTTP server listens on and that PermitOpen does not list.
  uint16_t refused_port() const { return refused_.port(); }
  uint16_t counter() const { return counter_.port(); }
  PatternServer& pattern() { return pattern_; }
  GreetThenListenServer& greeter() { return greeter_; }

  // A connection record for the server with a key login: tunnel_start needs no secret.
  Json connection(const std::string& id) const {
    Json c = sk::testing::connection(sshd_->port(), key_auth(key_));
    c["id"] = id;
    return c;
  }

 private:
  TunnelWorld() {
    fs::path dir = test_root() / "tunnels";
    fs::create_directories(dir / "www");
    sh("head -c 6000000 /dev/urandom > " + shell_quote((dir / "www" / "big").string()));
    sha_ = run_output("sha256sum < " + shell_quote((dir / "www" / "big").string())).substr(0, 64);
    http4_ = std::make_unique<HttpServer>(dir / "www", "127.0.0.1");
    http6_ = std::make_unique<HttpServer>(dir / "www", "::1");
    key_ = dir / "id_ed25519";
    if (!fs::exists(key_)) keygen(key_, "ed25519");
    std::string h4 = std::to_string(http4_->port()), h6 = std::to_string(http6_->port());
    Sshd::Options o;
    o.log_level = "DEBUG1";
    o.extra_config = "AllowTcpForwarding yes\nPermitOpen 127.0.0.1:" + h4 + " localhost:" + h4 + " [::1]:" + h6 +
                     " 127.0.0.1:" + std::to_string(counter_.port()) + " 127.0.0.1:" + std::to_string(pattern_.port()) +
                     " 127.0.0.1:" + std::to_string(greeter_.port()) + "\n";
    sshd_ = std::make_unique<Sshd>(dir / "sshd", o);
    sshd_->authorize(key_.string() + ".pub");
  }
  std::unique_ptr<Sshd> sshd_;
  std::unique_ptr<HttpServer> http4_, http6_;
  fs::path key_;
  std::string sha_;
  RefusingPort refused_;
  CountAfterEofServer counter_;
  PatternServer pattern_;
  GreetThenListenServer greeter_;
};

// For start_on_free_port: a tunnel start refused because its port was taken (a refusal that leaves
// nothing running and emits nothing) throws PortTaken; any other refusal throws as well, failing the
// test with the refusal's text.
inline void tunnel_started(const CmdResult& r) {
  if (r) return;
  if (says_port_taken(r.error())) throw PortTaken(r.error());
  throw std::runtime_error("the tunnel did not start: " + r.error());
}

inline Json tunnel_json(const std::string& id, const std::string& kind, uint16_t bind_port, const std::string& conn_id,
                        std::optional<std::pair<std::string, uint16_t>> dest = std::nullopt) {
  Json t{{"id", id}, {"name", "Túnel " + id}, {"kind", kind}, {"sshConnectionId", conn_id}, {"bindPort", bind_port}};
  if (dest) {
    t["destHost"] = dest->first;
    t["destPort"] = dest->second;
  }
  return t;
}

// The "tunnel://status" payloads of one tunnel, in order.
inline std::vector<Json> statuses(HeadlessShell& shell, const std::string& tunnel_id) {
  std::vector<Json> out;
  for (auto& e : shell.events())
    if (e.event == "tunnel://status" && e.payload.value("tunnelId", "") == tunnel_id) out.push_back(e.payload);
  return out;
}

inline bool wait_status(HeadlessShell& shell, const std::string& tunnel_id, size_t count,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (statuses(shell, tunnel_id).size() >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

inline Json status_json(const std::string& id, const std::string& status, Json error, Json session) {
  Json j = Json::object();
  j["tunnelId"] = id;
  j["status"] = status;
  j["error"] = std::move(error);
  j["sessionId"] = std::move(session);
  return j;
}

// SHA-256 of what curl fetched (with extra curl options such as --socks5).
inline std::string fetch_sha(const std::string& url, const std::string& options = "") {
  return run_output("curl -s -g --max-time 60 " + options + " " + shell_quote(url) + " | sha256sum").substr(0, 64);
}

inline bool port_open(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback_address(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Whether nothing listens on 127.0.0.1:port within a few seconds: stop_tunnel answers at once, and the
// tunnel's listener closes on its own strand a moment later.
inline bool port_closes(uint16_t port) {
  return eventually([port] { return !port_open(port); }, std::chrono::seconds(5));
}

// A listening socket on a free 127.0.0.1 port, which it stores in `port`; close it to free the port.
inline int hold_a_port(uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 1);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// Everything the peer sends until it closes (or the time-out); `failed` set when it ended in an error.
inline std::string read_all(int fd, bool* failed = nullptr) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && failed) *failed = true;
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  return out;
}

}  // namespace sk::testing
