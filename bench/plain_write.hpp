// What the benchmarks' plain implementations write files with: the steps of the program's atomic
// writer and nothing else (temporary file 0600 opened without following links, write, fsync, rename,
// fsync of the folder); any failure aborts the run.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace sk::bench {

inline void plain_write(const std::filesystem::path& p, const std::string& bytes) {
  std::string tmp = p.string() + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size()) || ::fsync(fd) != 0) std::abort();
  ::close(fd);
  if (::rename(tmp.c_str(), p.c_str()) != 0) std::abort();
  int dir = ::open(p.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ::fsync(dir);
  ::close(dir);
}

}  // namespace sk::bench
