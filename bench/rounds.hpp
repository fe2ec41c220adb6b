// What the benchmarks share: the spread of interleaved rounds and the CPU seconds of a process.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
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

}  // namespace sk::bench
