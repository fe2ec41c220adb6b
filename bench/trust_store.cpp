// Rewrites of the trust store (known_hosts.json) as the program makes them, against a plain writer of
// the same file written here: stores of 5,000, 20,000 and 40,000 entries; each rep forgets one entry
// (known_hosts_remove, as the page calls it) and accepts it again (the trust prompt answered through
// hostkey_respond), so ours rewrites the whole file twice, as the plain side does (entries in a sorted
// map, the same bytes, written with the same steps: temporary file 0600, write, fsync, rename, fsync
// of the folder). Rounds are interleaved (the order swaps every round); prints milliseconds per
// rewrite, the ratio ours/plain (min, median, max of the rounds), which stays flat across the sizes
// when a rewrite takes time in proportion to the store, and the rate of the file's bytes with the CPU
// seconds per GiB of them (every thread of this process).
//
//   bench_trust_store [rounds]
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "../tests/fixtures/process.hpp"
#include "bench/plain_write.hpp"
#include "bench/rounds.hpp"
#include "hostkey/trust_store.hpp"
#include "lib/files.hpp"
#include "state/app_state.hpp"
#include "support/headless/headless_shell.hpp"
#include "support/run_task.hpp"

using namespace sk;
using namespace sk::testing;
using sk::bench::plain_write;

namespace {

std::string host(size_t i) { return fmt::format("srv-{:05}.interno.example", i); }
std::string fingerprint(size_t i) { return fmt::format("SHA256:{:043}", i); }

// --- the plain writer ---------------------------------------------------------------------------

struct PlainEntry {
  std::string algorithm, fingerprint;
  uint64_t added_at = 0;
};

std::string plain_text(const std::map<std::string, PlainEntry>& hosts) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, h] : hosts) {
    out += first ? "\n" : ",\n";
    first = false;
    out += fmt::format("  {}: {{\n    \"algorithm\": {},\n    \"fingerprint\": {},\n    \"addedAt\": {}\n  }}",
                       nlohmann::json(key).dump(), nlohmann::json(h.algorithm).dump(),
                       nlohmann::json(h.fingerprint).dump(), h.added_at);
  }
  return hosts.empty() ? "{}" : out + "\n}";
}

// --- ours ---------------------------------------------------------------------------------------

struct Ours {
  HeadlessShell& shell;
  size_t prompts = 0;

  void remove(size_t i) {
    if (!shell.invoke("known_hosts_remove", {{"key", trust_key("ssh", host(i), 22)}})) std::abort();
  }
  // Checks the key, answers the prompt that asks about it, and waits for the stored answer.
  void accept(size_t i) {
    auto verdict = start_task(app_state().trust_store.verify_host_key(
        HostKeyRequest{"ssh", host(i), 22, "ssh-ed25519", fingerprint(i)}));
    RecordedEvent ev;
    if (!shell.wait_event("ssh://hostkey", std::chrono::seconds(60), &ev, prompts++)) std::abort();
    shell.invoke("hostkey_respond", {{"requestId", ev.payload["requestId"]}, {"accept", true}});
    auto r = verdict.get();
    if (!r || !*r) std::abort();
  }
};

struct Timed {
  double seconds = 0, cpu = 0;  // per rewrite
};

template <class F>
Timed timed(size_t rewrites, F&& f) {
  double c0 = bench::self_cpu_seconds();
  auto t0 = std::chrono::steady_clock::now();
  f();
  Timed t;
  t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / double(rewrites);
  t.cpu = (bench::self_cpu_seconds() - c0) / double(rewrites);
  return t;
}

void report(size_t entries, uint64_t file_bytes, const std::vector<Timed>& ours, const std::vector<Timed>& plain) {
  std::vector<double> ratio, cpu_ratio, o_ms, p_ms, o_rate, p_rate, o_cpu, p_cpu;
  const double gib = double(file_bytes) / double(1ull << 30);
  for (size_t i = 0; i < ours.size(); ++i) {
    ratio.push_back(ours[i].seconds / plain[i].seconds);
    cpu_ratio.push_back(ours[i].cpu / plain[i].cpu);
    o_ms.push_back(1e3 * ours[i].seconds);
    p_ms.push_back(1e3 * plain[i].seconds);
    o_rate.push_back(double(file_bytes) / ours[i].seconds / 1e6);
    p_rate.push_back(double(file_bytes) / plain[i].seconds / 1e6);
    o_cpu.push_back(ours[i].cpu / gib);
    p_cpu.push_back(plain[i].cpu / gib);
  }
  auto r = bench::spread(ratio), c = bench::spread(cpu_ratio);
  std::printf("\n%zu entries, %.2f MB file\n", entries, double(file_bytes) / 1e6);
  std::printf("  ms/rewrite ours %8.2f plain %8.2f   time ours/plain min %.2f median %.2f max %.2f\n",
              bench::spread(o_ms).median, bench::spread(p_ms).median, r.min, r.median, r.max);
  std::printf("  MB/s       ours %8.1f plain %8.1f   CPU s/GiB ours %.1f plain %.1f (ours/plain median %.2f)\n",
              bench::spread(o_rate).median, bench::spread(p_rate).median, bench::spread(o_cpu).median,
              bench::spread(p_cpu).median, c.median);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  TempDir dir{"bench-trust-store"};
  auto our_dir = dir / "data" / "com.skarvel.app";
  auto plain_dir = dir / "plain";
  std::filesystem::create_directories(our_dir);
  std::filesystem::create_directories(plain_dir);
  std::printf("%d interleaved rounds; files on %s\n", rounds, dir.path().c_str());

  struct Size {
    size_t entries, reps;
  };
  for (const Size& size : {Size{5000, 4}, Size{20000, 2}, Size{40000, 1}}) {
    // The same store on both sides, planted before the program starts.
    std::map<std::string, PlainEntry> plain;
    for (size_t i = 0; i < size.entries; ++i)
      plain[trust_key("ssh", host(i), 22)] = PlainEntry{"ssh-ed25519", fingerprint(i), 1700000000 + i};
    auto our_file = our_dir / "known_hosts.json";
    auto plain_file = plain_dir / "known_hosts.json";
    plain_write(our_file, plain_text(plain));
    plain_write(plain_file, plain_text(plain));

    reset_app_state_for_tests();
    HeadlessShell sh(dir / "data", dir / "home");
    if (!sh.run_setup()) {
      std::fprintf(stderr, "set-up failed\n");
      return 1;
    }
    Ours ours{sh};
    size_t next = 0;  // the entries forgotten and accepted again, in turn
    auto ours_run = [&] {
      return timed(2 * size.reps, [&] {
        for (size_t k = 0; k < size.reps; ++k, ++next) {
          ours.remove(next % size.entries);
          ours.accept(next % size.entries);
        }
      });
    };
    size_t plain_next = 0;
    auto plain_run = [&] {
      return timed(2 * size.reps, [&] {
        for (size_t k = 0; k < size.reps; ++k, ++plain_next) {
          auto key = trust_key("ssh", host(plain_next % size.entries), 22);
          PlainEntry e = plain[key];
          plain.erase(key);
          plain_write(plain_file, plain_text(plain));
          e.added_at = uint64_t(std::time(nullptr));
          plain[key] = e;
          plain_write(plain_file, plain_text(plain));
        }
      });
    };
    std::vector<Timed> os, ps;
    for (int r = 0; r < rounds; ++r) {
      if (r % 2 == 0) {
        os.push_back(ours_run());
        ps.push_back(plain_run());
      } else {
        ps.push_back(plain_run());
        os.push_back(ours_run());
      }
    }
    // Both sides hold the same entries in the same layout (the times of acceptance aside).
    auto ours_read = read_file(our_file, UINT64_MAX);
    auto plain_read = read_file(plain_file, UINT64_MAX);
    if (!ours_read || !plain_read || ours_read->size() != plain_read->size()) {
      std::fprintf(stderr, "the files differ\n");
      return 1;
    }
    report(size.entries, plain_read->size(), os, ps);
  }
  reset_app_state_for_tests();
  return 0;
}
