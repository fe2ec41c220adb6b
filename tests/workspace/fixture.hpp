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
#include "tests/support/temp_dir.hpp"
#include "state/app_state.hpp"

namespace sk::test {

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
    sh = std::make_unique<HeadlessShell>(root / "data", root / "home");
    ASSERT_TRUE(sh->run_setup());
    data = root / "data" / "com.skarvel.app";
    desktop = root / "home" / "Desktop";
  }
  void TearDown() override {
    sh.reset();
    reset_app_state_for_tests();
  }
  CmdResult invoke(const std::string& cmd, Json args = Json::object()) { return sh->invoke(cmd, std::move(args)); }
  // The failure text of a call that must fail.
  std::string error_of(const std::string& cmd, Json args) {
    auto r = invoke(cmd, std::move(args));
    EXPECT_FALSE(r) << cmd << " answered " << (r ? r->dump() : "");
    return r ? std::string() : r.error();
  }

  // The test's own folder, named after it; declared first, so it goes after the shell.
  sk::testing::TempDir root_dir{"ws-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name())};
  std::filesystem::path root = root_dir.path(), data, desktop;
  std::unique_ptr<HeadlessShell> sh;
};

}  // namespace sk::test
