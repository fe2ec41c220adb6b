// What the benchmarks share: the spread of interleaved rounds and the CPU seconds of a process.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace sk::bench {

// The smallest, middle and largest of the values of several rounds.
struct Spread {
  double min = 0, median = 0, max = 0;
};

inline Spread spread(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

// User and system seconds of a resource usage record.
inline double cpu_seconds(const rusage& u) {
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// User and system seconds of RUSAGE_SELF, RUSAGE_CHILDREN (waited-for children) or RUSAGE_THREAD.
inline double usage_cpu_seconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return cpu_seconds(u);
}

// Context switches (voluntary and not) of RUSAGE_SELF or RUSAGE_CHILDREN: a count that, unlike CPU
// time, hardly moves with what else runs on the machine.
inline double usage_switches(int who) {
  rusage u{};
  getrusage(who, &u);
  return double(u.ru_nvcsw + u.ru_nivcsw);
}

// User and system seconds of this process, every thread included.
inline double self_cpu_seconds() { return usage_cpu_seconds(RUSAGE_SELF); }

// User and system seconds of a running process (every thread), from /proc/<pid>/stat.
inline double process_cpu_seconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), {});
  // The fields after the command name, which is in parentheses and may hold spaces.
  auto close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Field 3 (state) comes first here; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// One side's run of a transfer: wall and CPU seconds, and its context switches when counted.
struct Took {
  double seconds = 0, cpu = 0;
  double switches = -1;
};

// Every round of one side's transfer of `bytes`: its rate (MB/s) and CPU seconds per GiB.
struct Rounds {
  explicit Rounds(uint64_t b) : bytes(b) {}
  uint64_t bytes;
  std::vector<double> mbps, cpu_per_gib, switches_per_mib;
  void keep(const Took& t) {
    mbps.push_back(double(bytes) / t.seconds / 1e6);
    cpu_per_gib.push_back(t.cpu / (double(bytes) / double(1ull << 30)));
    if (t.switches >= 0) switches_per_mib.push_back(t.switches / (double(bytes) / double(1 << 20)));
  }
};

// The rounds of a transfer by our client and by the reference client: for each side the min /
// median / max of the rate and of the CPU time per GiB, then the ratios of the medians.
inline void print_rounds(const std::string& what, const Rounds& ours, const char* ref_name, const Rounds& ref) {
  std::printf("%s, %zu rounds:\n", what.c_str(), ours.mbps.size());
  auto side = [](const char* who, const Rounds& s) {
    auto r = spread(s.mbps), c = spread(s.cpu_per_gib);
    std::printf("  %-7s %4.0f / %4.0f / %4.0f MB/s (min / median / max), CPU %.2f / %.2f / %.2f s/GiB", who, r.min,
                r.median, r.max, c.min, c.median, c.max);
    if (!s.switches_per_mib.empty()) {
      auto w = spread(s.switches_per_mib);
      std::printf(", %.1f / %.1f / %.1f context switches per MiB", w.min, w.median, w.max);
    }
    std::printf("\n");
  };
  side("ours", ours);
  side(ref_name, ref);
  auto o = spread(ours.mbps), t = spread(ref.mbps);
  auto oc = spread(ours.cpu_per_gib), tc = spread(ref.cpu_per_gib);
  std::printf("  median ratio ours/%s: rate %.2f, CPU %.2f\n", ref_name, o.median / t.median, oc.median / tc.median);
}

// One line for a transfer of `bytes` by each side over interleaved rounds: the rates' min / median /
// max, the median CPU seconds per GiB, and the ratios of the medians (ours / OpenSSH's).
inline void print_transfer_rounds(const std::string& what, uint64_t bytes, const std::vector<Took>& ref,
                                  const std::vector<Took>& mine) {
  double gib = double(bytes) / double(1ull << 30);
  auto rates = [&](const std::vector<Took>& v) {
    std::vector<double> out;
    for (const auto& t : v) out.push_back(double(bytes) / t.seconds / 1e6);
    return spread(out);
  };
  auto cpu = [&](const std::vector<Took>& v) {
    std::vector<double> out;
    for (const auto& t : v) out.push_back(t.cpu / gib);
    return spread(out);
  };
  Spread rr = rates(ref), mr = rates(mine), rc = cpu(ref), mc = cpu(mine);
  std::printf("%s (%zu rounds): openssh %.0f / %.0f / %.0f MB/s, CPU %.2f s/GiB; ours %.0f / %.0f / %.0f MB/s, "
              "CPU %.2f s/GiB; speed %.2f, CPU %.2fx\n",
              what.c_str(), ref.size(), rr.min, rr.median, rr.max, rc.median, mr.min, mr.median, mr.max, mc.median,
              mr.median / rr.median, mc.median / rc.median);
}

}  // namespace sk::bench
