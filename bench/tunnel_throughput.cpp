// Bytes per second through a local forward and a SOCKS5 forward: ours (tunnel_start) against OpenSSH's
// `ssh -N -L` and `ssh -N -D`, on the same server over 127.0.0.1, with one client and with eight at
// once, the two sides' rounds interleaved. The destination is a server in this process that sends each
// client its share from memory; the clients (the same for both sides: a SOCKS5 client asks for the
// destination first) read and drop it. Every forward is up before the clock starts (OpenSSH's connect
// and login are left out, as ours are).
// CPU per GiB: ours is this process minus the source and client threads; OpenSSH's is the ssh child
// process, read from /proc while it runs.
#include <sys/resource.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "bench/rounds.hpp"
#include "lib/memory.hpp"
#include "support/headless/headless_shell.hpp"
#include "tests/fixtures/accept_host_keys.hpp"
#include "tests/fixtures/net.hpp"
#include "tests/fixtures/server.hpp"
#include "tests/fixtures/sshd.hpp"

using namespace sk;
using namespace sk::testing;
using sk::bench::print_transfer_rounds;
using sk::bench::Took;

namespace {

constexpr uint64_t kBytesPerRun = 1ull << 30;
constexpr int kRounds = 5;


// Sends `share` bytes to each client, then closes it. Counts the CPU its threads used.
class SourceServer {
 public:
  explicit SourceServer(uint64_t share) : share_(share), block_(1 << 16, 'z') {
    fd_ = bind_loopback(SOCK_STREAM, port_);
    ::listen(fd_, 64);
    std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::thread([this, c] {
          double cpu0 = sk::bench::usage_cpu_seconds(RUSAGE_THREAD);
          uint64_t left = share_.load();
          while (left > 0) {
            ssize_t n = ::send(c, block_.data(), std::min<uint64_t>(left, block_.size()), MSG_NOSIGNAL);
            if (n <= 0) break;
            left -= uint64_t(n);
          }
          ::shutdown(c, SHUT_WR);
          char drain[256];
          while (::recv(c, drain, sizeof drain, 0) > 0) {
          }
          ::close(c);
          add_cpu(sk::bench::usage_cpu_seconds(RUSAGE_THREAD) - cpu0);
        }).detach();
      }
    }).detach();
  }
  uint16_t port() const { return port_; }
  void set_share(uint64_t s) { share_ = s; }
  double take_cpu() {
    std::lock_guard<std::mutex> lock(mutex_);
    double c = cpu_;
    cpu_ = 0;
    return c;
  }
  void add_cpu(double c) {
    std::lock_guard<std::mutex> lock(mutex_);
    cpu_ += c;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<uint64_t> share_;
  std::string block_;
  std::mutex mutex_;
  double cpu_ = 0;
};

// Asks the SOCKS5 server on `fd` for 127.0.0.1:port; true once it granted it.
bool socks5_connect(int fd, uint16_t port) {
  uint8_t req[] = {0x05, 0x01, 0x00, 0x05, 0x01, 0x00, 0x01, 127, 0, 0, 1, uint8_t(port >> 8), uint8_t(port)};
  if (::send(fd, req, sizeof req, MSG_NOSIGNAL) != ssize_t(sizeof req)) return false;
  uint8_t got[12];
  size_t have = 0;
  while (have < sizeof got) {
    ssize_t n = ::recv(fd, got + have, sizeof got - have, 0);
    if (n <= 0) return false;
    have += size_t(n);
  }
  return got[0] == 5 && got[1] == 0 && got[2] == 5 && got[3] == 0;
}

// `clients` connections to `port` at once, each read to its end; with `socks_to`, each first asks the
// SOCKS5 server there for that port. Returns the seconds and the bytes read; the clients' own CPU is
// handed to `source` (it is neither side's cost).
std::pair<double, uint64_t> fetch(uint16_t port, int clients, SourceServer& source, std::optional<uint16_t> socks_to) {
  std::atomic<uint64_t> total{0};
  std::vector<std::thread> threads;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < clients; ++i)
    threads.emplace_back([&] {
      double cpu0 = sk::bench::usage_cpu_seconds(RUSAGE_THREAD);
      int fd = dial(port);
      if (fd < 0) return;
      if (socks_to && !socks5_connect(fd, *socks_to)) {
        ::close(fd);
        return;
      }
      std::vector<char> buf(1 << 17);
      ssize_t n;
      uint64_t got = 0;
      while ((n = ::recv(fd, buf.data(), buf.size(), 0)) > 0) got += uint64_t(n);
      ::close(fd);
      total += got;
      source.add_cpu(sk::bench::usage_cpu_seconds(RUSAGE_THREAD) - cpu0);
    });
  for (auto& t : threads) t.join();
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), total.load()};
}


}  // namespace

int main() {
  sk::tune_allocator();  // as the programs set it
  auto root = fs::temp_directory_path() / ("skarvel-bench-tunnel-" + std::to_string(::getpid()));
  fs::create_directories(root);
  HeadlessShell shell(root / "data", root / "home");
  if (!shell.run_setup()) return 1;
  accept_host_keys_forever(shell);

  SourceServer source(kBytesPerRun);
  Sshd::Options o;
  o.extra_config = "AllowTcpForwarding yes\n";
  Sshd server(root / "sshd", o);
  fs::path key = root / "id_ed25519";
  keygen(key, "ed25519");
  server.authorize(key.string() + ".pub");

  uint16_t ours_local = free_tcp_port(), ours_socks = free_tcp_port();
  uint16_t ref_local = free_tcp_port(), ref_socks = free_tcp_port();
  Json connection{{"id", "bench"},
                  {"protocol", "ssh"},
                  {"ssh",
                   {{"host", "127.0.0.1"},
                    {"port", server.port()},
                    {"username", "root"},
                    {"auth", {{"method", "privateKey"}, {"keyPath", key.string()}}}}}};
  Json local{{"id", "bench-local"}, {"name", "bench-local"}, {"kind", "local"},
             {"sshConnectionId", "bench"}, {"bindPort", ours_local}, {"destHost", "127.0.0.1"},
             {"destPort", source.port()}};
  Json dynamic{{"id", "bench-socks"}, {"name", "bench-socks"}, {"kind", "dynamic"},
               {"sshConnectionId", "bench"}, {"bindPort", ours_socks}};
  for (const Json& t : {local, dynamic})
    if (!shell.invoke("tunnel_start", {{"tunnel", t}, {"connection", connection}})) return 1;

  std::vector<std::string> argv = {"/usr/bin/ssh", "-N", "-i", key.string(), "-o", "StrictHostKeyChecking=no",
                                   "-o", "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", "-p",
                                   std::to_string(server.port()), "-L",
                                   std::to_string(ref_local) + ":127.0.0.1:" + std::to_string(source.port()), "-D",
                                   std::to_string(ref_socks), "root@127.0.0.1"};
  Child ssh_child = Child::start(argv);
  pid_t ssh = ssh_child.pid();
  if (!wait_for_port(ref_local, std::chrono::seconds(10)) || !wait_for_port(ref_socks, std::chrono::seconds(10)))
    return 1;

  struct Path {
    const char* name;
    uint16_t ref_port, our_port;
    bool socks;
  };
  for (const Path& path : {Path{"local forward", ref_local, ours_local, false},
                           Path{"SOCKS5 forward", ref_socks, ours_socks, true}}) {
    std::optional<uint16_t> socks_to;
    if (path.socks) socks_to = source.port();
    for (int clients : {1, 8}) {
      source.set_share(kBytesPerRun / uint64_t(clients));
      std::vector<Took> ref, mine;
      for (int round = 0; round < kRounds; ++round) {
        double ssh_cpu0 = sk::bench::process_cpu_seconds(ssh);
        auto [ref_s, ref_bytes] = fetch(path.ref_port, clients, source, socks_to);
        if (ref_bytes != kBytesPerRun) {
          std::fprintf(stderr, "openssh %s carried %llu bytes\n", path.name, (unsigned long long)ref_bytes);
          return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ref.push_back({ref_s, sk::bench::process_cpu_seconds(ssh) - ssh_cpu0});
        (void)source.take_cpu();

        double self0 = sk::bench::self_cpu_seconds();
        auto [my_s, my_bytes] = fetch(path.our_port, clients, source, socks_to);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the source threads book their CPU
        double spent = sk::bench::self_cpu_seconds() - self0 - source.take_cpu();
        if (my_bytes != kBytesPerRun) {
          std::fprintf(stderr, "our %s carried %llu bytes\n", path.name, (unsigned long long)my_bytes);
          return 1;
        }
        mine.push_back({my_s, spent});
      }
      print_transfer_rounds(std::string(path.name) + ", " + std::to_string(clients) + " client(s)", kBytesPerRun, ref,
                            mine);
      std::fflush(stdout);
    }
  }
  ssh_child.stop();
  for (const char* id : {"bench-local", "bench-socks"}) (void)shell.invoke("tunnel_stop", {{"tunnelId", id}});
  server.stop();
  fs::remove_all(root);
  std::fflush(stdout);
  std::_Exit(0);
}
