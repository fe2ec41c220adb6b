// What /proc tells of a process started by a test: memory, bytes written, descriptors, threads.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace sk::testing {

// A value of /proc/<pid>/<file> ("VmRSS:" of status, "wchar:" of io), or nullopt once the process is gone.
inline std::optional<uint64_t> proc_value(pid_t pid, const std::string& file, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stoull(line.substr(key.size()));
  return std::nullopt;
}

inline uint64_t resident_bytes(pid_t pid) { return proc_value(pid, "status", "VmRSS:").value_or(0) * 1024; }
inline uint64_t thread_count(pid_t pid) { return proc_value(pid, "status", "Threads:").value_or(0); }

inline size_t open_descriptors(pid_t pid) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

}  // namespace sk::testing
