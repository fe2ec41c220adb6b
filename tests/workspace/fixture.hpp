// A headless shell with its own data and home folders for the workspace tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "support/headless/headless_shell.hpp"
#include "state/app_state.hpp"

namespace sk::test {

inline std::filesystem::path fresh_dir(const std::string& name) {
  static std::atomic<int> counter{0};
  auto p = std::filesystem::temp_directory_path() /
           ("skarvel-ws-" + name + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  std::filesystem::remove_all(p);
  std::filesystem::create_directories(p);
  return p;
}

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A JSON document from its text.
inline Json J(const char* text) { return Json::parse(text); }

inline void spit(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
}

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fresh_dir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    sh = std::make_unique<HeadlessShell>(root / "data", root / "home");
    ASSERT_TRUE(sh->run_setup());
    data = root / "data" / "com.skarvel.app";
    desktop = root / "home" / "Desktop";
  }
  void TearDown() override {
    sh.reset();
    reset_app_state_for_tests();
    std::filesystem::remove_all(root);
  }
  CmdResult invoke(const std::string& cmd, Json args = Json::object()) { return sh->invoke(cmd, std::move(args)); }
  // The failure text of a call that must fail.
  std::string error_of(const std::string& cmd, Json args) {
    auto r = invoke(cmd, std::move(args));
    EXPECT_FALSE(r) << cmd << " answered " << (r ? r->dump() : "");
    return r ? std::string() : r.error();
  }

  std::filesystem::path root, data, desktop;
  std::unique_ptr<HeadlessShell> sh;
};

}  // namespace sk::test
