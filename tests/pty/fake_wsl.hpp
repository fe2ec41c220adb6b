// A fake wsl.exe, put first on PATH for as long as the object lives. As a console it behaves as the
// distribution name (-d) says; with --list it prints list.bin of its folder and exits with the code
// in list.code (0 when absent), or hangs when list.hang exists.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>

namespace sk {

class FakeWsl {
 public:
  explicit FakeWsl(const std::string& name) {
    dir_ = std::filesystem::temp_directory_path() / ("skarvel-test-" + name + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "bin");
    const std::string d = dir_.string();
    write("bin/wsl.exe", R"SH(#!/bin/sh
D=")SH" + d + R"SH("
if [ "$1" = "--list" ]; then
  if [ -e "$D/list.hang" ]; then echo $$ > "$D/list.pid"; sleep 1000 & echo $! > "$D/list.child"; wait; fi
  [ -e "$D/list.bin" ] && cat "$D/list.bin"
  echo "some diagnostics" >&2
  exit "$(cat "$D/list.code" 2>/dev/null || echo 0)"
fi
case "$2" in
  args) for a in "$@"; do printf '[%s]\n' "$a"; done; printf 'TERM=%s\n' "$TERM" ;;
  size) stty size ;;
  resize) stty -echo; echo "S=$(stty size)"; read l; echo "S=$(stty size)"; read l; echo "S=$(stty size)" ;;
  burst) seq 1 200000 ;;
  exit3) printf 'last words'; exit 3 ;;
  echo) stty -echo; echo READY; while read l; do echo "got:$l"; done ;;
  sleep) sleep 1000 & echo $! > "$D/sleep.pid"; echo READY; wait ;;
  gate) echo READY; while [ ! -e "$D/gate" ]; do sleep 0.05; done; exit 5 ;;
  *) echo "unknown mode $2"; exit 99 ;;
esac
)SH");
    std::filesystem::permissions(dir_ / "bin/wsl.exe", std::filesystem::perms::owner_all);
    const char* p = std::getenv("PATH");
    old_path_ = p ? p : "";
    ::setenv("PATH", ((dir_ / "bin").string() + ":" + old_path_).c_str(), 1);
  }
  ~FakeWsl() {
    ::setenv("PATH", old_path_.c_str(), 1);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  const std::filesystem::path& dir() const { return dir_; }

  void write(const std::string& name, std::string_view content) {
    std::ofstream f(dir_ / name, std::ios::binary | std::ios::trunc);
    f.write(content.data(), std::streamsize(content.size()));
  }
  void write_bytes(const std::string& name, std::span<const uint8_t> bytes) {
    write(name, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  void touch(const std::string& name) { write(name, ""); }
  void remove(const std::string& name) { std::filesystem::remove(dir_ / name); }
  int read_pid(const std::string& name) const {
    std::ifstream f(dir_ / name);
    int pid = 0;
    f >> pid;
    return pid;
  }

 private:
  std::filesystem::path dir_;
  std::string old_path_;
};

}  // namespace sk
