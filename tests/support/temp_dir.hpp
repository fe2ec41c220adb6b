// The tests' scratch folders: fresh ones named skarvel-<name>-XXXXXX, gone again when their owner ends.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

namespace sk::testing {

// A fresh folder under the system's temporary folder, removed with the object (kept when `keep`, for
// a look afterwards). One that a test or a fixture holds goes when they end, failed or not; a static
// one (as a function's `static TempDir`)
// lasts until the program ends normally and goes after every static object made after it has ended,
// so that servers such objects started have stopped first. Removal unlinks what the folder holds and
// never follows a link out of it; a child forked from the owner never removes it.
class TempDir {
 public:
  explicit TempDir(std::string name, bool keep = false)
      : TempDir(std::filesystem::temp_directory_path(), std::move(name), keep) {}
  // One in `parent`, for a test that needs a particular file system there (tmpfs at /dev/shm).
  static TempDir under(const std::filesystem::path& parent, std::string name) {
    return TempDir(parent, std::move(name), false);
  }
  ~TempDir() {
    std::error_code ec;
    if (!keep_ && ::getpid() == owner_) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& s) const { return path_ / s; }

 private:
  TempDir(const std::filesystem::path& parent, std::string name, bool keep) : keep_(keep), owner_(::getpid()) {
    std::replace(name.begin(), name.end(), '/', '-');  // a parameterised test's name ("Case/0") is one name
    std::string templ = (parent / ("skarvel-" + name + "-XXXXXX")).string();
    if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed for " + templ);
    path_ = templ;
  }

  std::filesystem::path path_;
  bool keep_ = false;
  pid_t owner_;
};

}  // namespace sk::testing
