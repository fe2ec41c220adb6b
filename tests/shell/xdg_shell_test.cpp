// The folders every Linux shell answers with: found in the environment at each question (absolute
// values only), or fixed in place of it for the test shell.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>

#include "shell/xdg_shell.hpp"

using namespace sk;

namespace {

// A shell with nothing but the folders and the command line of the base.
class FoldersOnly final : public XdgShell {
 public:
  using XdgShell::XdgShell;
  void post_ui(std::function<void()> fn) override { fn(); }
  bool on_ui_thread() const override { return true; }
  void emit(const std::string&, const Json&) override {}
  bool main_window_exists() override { return false; }
  void present_main_window() override {}
  Status open_url(const std::string&) override { return {}; }
};

// Sets variables for one test and puts the old values back.
class ScopedEnv {
 public:
  ~ScopedEnv() {
    for (auto& [name, value] : saved_) put(name, value);
  }
  void set(const std::string& name, std::optional<std::string> value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    put(name, value);
  }

 private:
  static void put(const std::string& name, const std::optional<std::string>& value) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

std::filesystem::path account_home() {
  struct passwd* pw = ::getpwuid(::getuid());
  return pw && pw->pw_dir ? std::filesystem::path(pw->pw_dir) : std::filesystem::path();
}

}  // namespace

TEST(XdgShell, FindsTheFoldersInTheEnvironmentAtEachQuestion) {
  struct Case {
    const char* name;
    std::optional<std::string> xdg_data_home, home;
    std::filesystem::path data_dir, home_dir;
  };
  const std::filesystem::path account = account_home();
  const Case cases[] = {
      {"absolute data home", "/srv/data", "/home/ana", "/srv/data/com.example.id", "/home/ana"},
      {"no data home", std::nullopt, "/home/ana", "/home/ana/.local/share/com.example.id", "/home/ana"},
      {"empty data home", "", "/home/ana", "/home/ana/.local/share/com.example.id", "/home/ana"},
      {"relative data home", "data", "/home/ana", "/home/ana/.local/share/com.example.id", "/home/ana"},
      {"relative home", std::nullopt, "ana", account / ".local/share/com.example.id", account},
      {"no home", "/srv/data", std::nullopt, "/srv/data/com.example.id", account},
  };
  ScopedEnv env;
  // One shell for every case: a change of the environment shows in the next answer.
  FoldersOnly shell("com.example.id", {"prog", "--open", "x"});
  for (const auto& c : cases) {
    env.set("XDG_DATA_HOME", c.xdg_data_home);
    env.set("HOME", c.home);
    auto data = shell.app_data_dir();
    ASSERT_TRUE(data) << c.name;
    EXPECT_EQ(*data, c.data_dir) << c.name;
    auto home = shell.home_dir();
    ASSERT_TRUE(home) << c.name;
    EXPECT_EQ(*home, c.home_dir) << c.name;
  }
  EXPECT_EQ(shell.process_args(), (std::vector<std::string>{"prog", "--open", "x"}));
  EXPECT_TRUE(shell.executable_path().is_absolute());
}

TEST(XdgShell, FixedFoldersStandInForTheEnvironment) {
  ScopedEnv env;
  env.set("XDG_DATA_HOME", "/srv/data");
  env.set("HOME", "/home/ana");
  FoldersOnly shell("com.example.id", {"prog"}, FixedFolders{"/t/data", "/t/home", "/usr/bin/prog"});
  EXPECT_EQ(shell.app_data_dir().value(), "/t/data/com.example.id");
  EXPECT_EQ(shell.home_dir().value(), "/t/home");
  EXPECT_EQ(shell.desktop_dir().value(), "/t/home/Desktop");
  EXPECT_EQ(shell.executable_path(), "/usr/bin/prog");

  // Without a data root the data folder cannot be determined: the shell's own error.
  FoldersOnly rootless("com.example.id", {"prog"}, FixedFolders{"", "/t/home", "/usr/bin/prog"});
  auto data = rootless.app_data_dir();
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error().kind(), AppError::Kind::Shell);
}
