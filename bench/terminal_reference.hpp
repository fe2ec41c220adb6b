// What the terminal-output benchmarks share: OpenSSH's `ssh -tt` as the reference client, CPU time
// of this process and of a child, and the min/median/max of interleaved rounds.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/rounds.hpp"
#include "lib/base64.hpp"
#include "lib/json.hpp"
#include "tests/fixtures/sshd.hpp"

namespace sk::bench {

namespace fs = std::filesystem;

// The marker the shell prints once it takes commands: typed as "echo PRONTO$((7))", so the echo of
// the typed line never matches.
inline constexpr const char* kReadyTyped = "echo PRONTO$((7))\n";
inline constexpr const char* kReadyMarker = "PRONTO7";

// The typed command of a run: the same line for both clients, in the same kind of pseudo-terminal.
inline std::string output_command(size_t bytes) {
  return "stty raw -echo; head -c " + std::to_string(bytes) + " /dev/zero; exit\n";
}

struct Run {
  double seconds = 0, cpu = 0;
  size_t bytes = 0;
  size_t pieces = 0;  // messages (ours) or reads of the output (ssh)
  double rate() const { return double(bytes) / seconds / 1e6; }  // MB/s
  double cpu_per_gib() const { return cpu / (double(bytes) / double(1u << 30)); }
};

// `ssh -tt` with pipes for its input and output: waits for the shell's answer to a first line, then
// types the command and reads to the end. Timed (and its CPU counted) from the typed command on.
inline Run run_openssh(const fs::path& key, uint16_t port, const std::string& line) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) std::exit(1);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[1]);
    ::close(out[0]);
    std::string p = std::to_string(port);
    ::execlp("ssh", "ssh", "-q", "-tt", "-i", key.c_str(), "-o", "StrictHostKeyChecking=no", "-o",
             "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", "-p", p.c_str(), "root@127.0.0.1", nullptr);
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  auto type = [&](const std::string& text) { [[maybe_unused]] auto n = ::write(in[1], text.data(), text.size()); };
  type(kReadyTyped);
  std::vector<char> buf(256 * 1024);
  std::string seen;
  while (seen.find(kReadyMarker) == std::string::npos) {
    auto n = ::read(out[0], buf.data(), buf.size());
    if (n <= 0) std::exit(1);
    seen.append(buf.data(), size_t(n));
  }
  Run r;
  double cpu0 = process_cpu_seconds(pid);
  auto t0 = std::chrono::steady_clock::now();
  type(line);
  for (;;) {
    auto n = ::read(out[0], buf.data(), buf.size());
    if (n <= 0) break;
    r.bytes += size_t(n);
    ++r.pieces;
  }
  int status = 0;
  rusage u{};
  ::wait4(pid, &status, 0, &u);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.cpu = cpu_seconds(u) - cpu0;
  ::close(in[1]);
  ::close(out[0]);
  return r;
}

inline void wait_until(const std::function<bool()>& pred) {
  while (!pred()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Rounds and MiB per run from the command line: [rounds] [MiB].
struct Plan {
  int rounds = 7;
  size_t bytes = 256u << 20;
};
inline Plan plan_from(int argc, char** argv) {
  Plan p;
  if (argc > 1) p.rounds = std::max(1, std::atoi(argv[1]));
  if (argc > 2) p.bytes = size_t(std::max(1, std::atoi(argv[2]))) << 20;
  return p;
}

// Prints each round, then the min/median/max of every figure over the rounds.
class Report {
 public:
  Report(std::string ours, std::string ref) : ours_(std::move(ours)), ref_(std::move(ref)) {}
  void add(const Run& ref, const Run& ours) {
    rows_.push_back({ref.rate(), ours.rate(), ours.rate() / ref.rate(), ref.cpu_per_gib(), ours.cpu_per_gib(),
                     ours.cpu_per_gib() / ref.cpu_per_gib()});
    std::printf(
        "round %zu: %s %.1f MB/s %.2f CPU s/GiB | %s %.1f MB/s %.2f CPU s/GiB, %.0f bytes/message | speed %.2f, "
        "CPU %.2f\n",
        rows_.size(), ref_.c_str(), ref.rate(), ref.cpu_per_gib(), ours_.c_str(), ours.rate(), ours.cpu_per_gib(),
        double(ours.bytes) / double(std::max<size_t>(1, ours.pieces)), rows_.back()[2], rows_.back()[5]);
    std::fflush(stdout);
  }
  void print() const {
    const char* names[] = {"ref MB/s", "ours MB/s", "speed ratio", "ref CPU s/GiB", "ours CPU s/GiB", "CPU ratio"};
    std::printf("%s against %s, %zu rounds (min / median / max):\n", ours_.c_str(), ref_.c_str(), rows_.size());
    for (size_t k = 0; k < 6; ++k) {
      std::vector<double> v;
      for (const auto& r : rows_) v.push_back(r[k]);
      Spread s = spread(std::move(v));
      std::printf("  %-15s %8.2f %8.2f %8.2f\n", names[k], s.min, s.median, s.max);
    }
    std::fflush(stdout);
  }

 private:
  std::string ours_, ref_;
  std::vector<std::array<double, 6>> rows_;
};

// The page's side of the bridge, fed every message text: counts the output bytes of data messages
// (from the length of their base64, without decoding it) and notices the answers, the ready marker
// and the closing message.
struct CountingPage {
  std::atomic<size_t> bytes{0}, messages{0};
  std::atomic<bool> ready{false}, closed{false};
  std::atomic<int> answers{0}, failures{0};
  std::atomic<bool> opened{false};  // the answer to the invocation with id 1 came

  void on_text(std::string_view text) {
    static constexpr std::string_view kData = R"("msg":{"type":"data","data":")";
    auto at = text.find(kData);
    if (at != std::string_view::npos) {
      size_t begin = at + kData.size();
      std::string_view b64 = text.substr(begin, text.rfind('"') - begin);
      size_t pads = b64.ends_with("==") ? 2 : b64.ends_with("=") ? 1 : 0;
      bytes += b64.size() / 4 * 3 - pads;
      ++messages;
      if (!ready && b64.size() < 4096) {
        auto d = sk::base64_decode(b64);
        if (d && std::string_view(reinterpret_cast<const char*>(d->data()), d->size()).find(kReadyMarker) !=
                     std::string_view::npos)
          ready = true;
      }
    } else if (text.find(R"("type":"closed")") != std::string_view::npos) {
      closed = true;
    } else if (text.starts_with(R"({"t":"reply")")) {
      if (text.find(R"("err":)") != std::string_view::npos) {
        std::fprintf(stderr, "%.*s\n", int(text.size()), text.data());
        ++failures;
      }
      if (text.starts_with(R"({"t":"reply","id":1,)")) opened = true;
      ++answers;
    }
  }
};

inline std::string invoke_text(int id, const std::string& cmd, const sk::Json& args) {
  return sk::json::dump_compact(sk::Json{{"t", "invoke"}, {"id", id}, {"cmd", cmd}, {"args", args}});
}

// ssh_write's arguments: the text as its bytes.
inline sk::Json write_args(const std::string& id, const std::string& text) {
  sk::Json data = sk::Json::array();
  for (unsigned char c : text) data.push_back(int(c));
  return sk::Json{{"sessionId", id}, {"data", data}};
}

// ssh_open's arguments for the benchmark's server, key and session id, events on channel 1 (invoked
// with id 1).
inline sk::Json open_args(const std::string& id, uint16_t port, const fs::path& key) {
  sk::Json conn = {{"id", "bench"},
                   {"ssh", {{"host", "127.0.0.1"}, {"port", port}, {"username", "root"},
                            {"auth", {{"method", "privateKey"}, {"keyPath", key.string()}}}}}};
  return {{"args", {{"sessionId", id}, {"connection", conn}, {"cols", 200}, {"rows", 50}}},
          {"onEvent", {{"__channel", 1}}}};
}

// The server of a benchmark with the key both clients log in with as root.
struct BenchServer {
  sk::testing::Sshd sshd;
  fs::path key;
  explicit BenchServer(const fs::path& root) : sshd(root / "sshd", {}), key(root / "id_ed25519") {
    sk::testing::keygen(key, "ed25519");
    sshd.authorize(key.string() + ".pub");
  }
};

// Runs the rounds, `ssh -tt` then ours (ours(line, round) -> Run) each time, and prints the report.
template <class Ours>
void run_rounds(const Plan& plan, BenchServer& server, const std::string& ours_name, Ours&& ours) {
  std::string line = output_command(plan.bytes);
  Report report(ours_name, "ssh -tt");
  for (int i = 0; i < plan.rounds; ++i) {
    Run ref = run_openssh(server.key, server.sshd.port(), line);
    Run our = ours(line, i);
    report.add(ref, our);
  }
  report.print();
}

}  // namespace sk::bench
