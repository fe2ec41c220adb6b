// A fake wsl.exe, put first on PATH for as long as the object lives. As a console it behaves as the
// distribution name (-d) says; with --list it prints list.bin of its folder and exits with the code
// in list.code (0 when absent), or hangs when list.hang exists.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <memory>
#include <string>

#include "support/headless/headless_shell.hpp"
#include "tests/support/temp_dir.hpp"
#include "state/app_state.hpp"

namespace sk {

class FakeWsl {
 public:
  explicit FakeWsl(const std::string& name) : dir_("wsl-" + name) {
    std::filesystem::create_directories(dir_ / "bin");
    const std::string d = dir_.path().string();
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
  flood) stty -echo; echo READY; read l; seq 1 300000; echo FIM ;;
  exit3) printf 'last words'; exit 3 ;;
  echo) stty -echo; echo READY; while read l; do echo "got:$l"; done ;;
  silent) stty -echo; echo READY; read l; echo "tamanho:${#l}"; read l ;;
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
  ~FakeWsl() { ::setenv("PATH", old_path_.c_str(), 1); }

  const std::filesystem::path& dir() const { return dir_.path(); }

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
  sk::testing::TempDir dir_;
  std::string old_path_;
};

// A headless shell with a fake wsl.exe first on PATH.
class FakeWslTest : public ::testing::Test {
 protected:
  explicit FakeWslTest(std::string name) : name_(std::move(name)) {}
  void SetUp() override {
    fake_ = std::make_unique<FakeWsl>(name_);
    shell_ = std::make_unique<HeadlessShell>(fake_->dir() / "data", fake_->dir() / "home");
    ASSERT_TRUE(shell_->run_setup());
  }
  void TearDown() override {
    shell_.reset();
    reset_app_state_for_tests();
    fake_.reset();
  }
  // Runs fn with PATH naming only an empty folder.
  template <class F>
  auto without_wsl(F&& fn) {
    const char* p = std::getenv("PATH");
    std::string saved = p ? p : "";
    std::filesystem::create_directories(fake_->dir() / "empty");
    ::setenv("PATH", (fake_->dir() / "empty").c_str(), 1);
    auto r = fn();
    ::setenv("PATH", saved.c_str(), 1);
    return r;
  }

  std::string name_;
  std::unique_ptr<FakeWsl> fake_;
  std::unique_ptr<HeadlessShell> shell_;
};

// Whether the process is gone (or only a zombie that nobody has reaped yet).
inline bool process_dead(int pid) {
  std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
  if (!st) return true;
  std::string text((std::istreambuf_iterator<char>(st)), {});
  auto paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
}

}  // namespace sk
