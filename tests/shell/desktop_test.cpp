// The real desktop window under a private X display and session bus: a test page (velmora-smoke)
// reaches the core through the bridge, and later starts hand their arguments to the running one.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "support/build_paths.hpp"
#include "../fixtures/server.hpp"
#include "lib/json.hpp"

using namespace sk;
using namespace sk::testing;

namespace {

const std::string kSmokeProgram = binary_path("/velmora-smoke");

class DesktopWindow : public ::testing::Test {
 protected:
  TempDir dir{"desktop"};
  XDisplay display;
  SessionBus bus;

  std::filesystem::path report() const { return dir / "report.txt"; }

  EnvChanges env(bool with_display) const {
    EnvChanges e = desktop_session_env(dir.path(), with_display ? &display : nullptr, bus);
    e["SKARVEL_SMOKE_OUT"] = report().string();
    return e;
  }

  // The report lines written so far, parsed.
  std::vector<Json> lines() const {
    std::vector<Json> out;
    std::istringstream in(read_text_file(report()));
    std::string line;
    while (std::getline(in, line))
      if (!line.empty()) out.push_back(Json::parse(line));
    return out;
  }
  std::optional<Json> find_line(const std::string& key) const {
    for (auto& l : lines())
      if (l.contains(key)) return l;
    return std::nullopt;
  }
  std::vector<std::string> opened_ids() const {
    std::vector<std::string> ids;
    for (auto& l : lines())
      if (l.value("event", "") == "app://open-connection") ids.push_back(l["payload"].get<std::string>());
    return ids;
  }
};

}  // namespace

TEST_F(DesktopWindow, PageReachesTheCoreThroughTheBridge) {
  Child app = Child::start({kSmokeProgram, "--open", "first-id"}, env(true));
  ASSERT_TRUE(eventually([&] { return find_line("ready") || find_line("error") || app.wait(std::chrono::milliseconds(0)); }))
      << "the page never reported";
  ASSERT_FALSE(find_line("error")) << find_line("error")->dump();
  auto r = find_line("ready");
  ASSERT_TRUE(r) << "program ended early";
  const Json& ready = *r;

  EXPECT_EQ(ready["origin"], "skarvel://localhost");
  // The bridge took its configuration (with the window's key) away from the page.
  EXPECT_EQ(ready["configLeft"], false);
  const Json& info = ready["info"];
  ASSERT_TRUE(info.is_object());
  std::vector<std::string> keys;
  for (auto it = info.begin(); it != info.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "buildDate", "os", "arch"}));
  EXPECT_EQ(info["version"], "0.5.1");
  EXPECT_EQ(info["os"], "linux");

  EXPECT_EQ(ready["firstOpen"], "first-id");
  EXPECT_TRUE(ready["secondOpen"].is_null());
  EXPECT_EQ(ready["unknown"], "Command no_such_command not found");
  EXPECT_EQ(ready["missing"],
            "invalid args `line` for command `smoke_report`: command smoke_report missing required key line");
  EXPECT_EQ(ready["outOfScope"], "Erro do shell: o endereço `ftp://example.invalid/` não pode ser aberto com o sistema");
  EXPECT_EQ(ready["notInTable"], "Erro do shell: a operação `window.close` não é permitida na janela main");
  EXPECT_EQ(ready["fullscreen"], false);
  // JSON and byte messages of one channel, sent from the runtime, arrive once each and in order.
  EXPECT_EQ(ready["channelCount"], 400);
  EXPECT_EQ(ready["channelInOrder"], true);

  // The window "main" as the configuration sets it (no window manager here: the size is the initial one).
  Child tree = Child::start({"/usr/bin/xwininfo", "-display", display.name(), "-root", "-tree"}, {}, true);
  std::string windows = tree.read_all();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(windows, m, std::regex("\"Skarvel\": \\([^)]*\\)\\s+([0-9]+)x([0-9]+)\\+")))
      << windows;
  EXPECT_EQ(m[1], "1280");
  EXPECT_EQ(m[2], "800");

  // The start-up hook made the data directory; nothing failed.
  struct stat st {};
  ASSERT_EQ(::stat((dir / "data/com.skarvel.app").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(std::filesystem::exists(dir / "data/com.skarvel.app/crash.log"));
}

TEST_F(DesktopWindow, LaterStartsHandTheirArgumentsOver) {
  Child first = Child::start({kSmokeProgram}, env(true));
  ASSERT_TRUE(eventually([&] { return find_line("ready") || first.wait(std::chrono::milliseconds(0)); }));
  ASSERT_TRUE(find_line("ready")) << "the first instance did not come up";

  // Later starts need no display: they end before any window or the toolkit exist.
  auto later = [&](std::vector<std::string> args) {
    args.insert(args.begin(), kSmokeProgram);
    Child c = Child::start(args, env(false));
    return c.wait(std::chrono::seconds(120));
  };
  EXPECT_EQ(later({"--open=conn-1"}), 0);
  EXPECT_EQ(later({}), 0);                      // only brings the window forward
  EXPECT_EQ(later({"--open=", "--open", "x"}), 0);  // the first occurrence is empty: no event
  EXPECT_EQ(later({"--open", "zz-2"}), 0);

  // Events come in the order of the hand-overs: once zz-2 is there, everything before it is too.
  ASSERT_TRUE(eventually([&] {
    auto ids = opened_ids();
    return !ids.empty() && ids.back() == "zz-2";
  }));
  EXPECT_EQ(opened_ids(), (std::vector<std::string>{"conn-1", "zz-2"}));
  EXPECT_FALSE(first.wait(std::chrono::milliseconds(0))) << "the running instance ended";
}

TEST_F(DesktopWindow, FailuresEndTheStartWithTheirTexts) {
  // A damaged trust store stops the start after the window exists: the fatal text is recorded.
  std::filesystem::create_directories(dir / "data/com.skarvel.app");
  std::ofstream(dir / "data/com.skarvel.app/known_hosts.json").flush();  // zero bytes
  Child broken = Child::start({kSmokeProgram}, env(true), true, -1, true);
  std::string err = broken.read_all();
  EXPECT_EQ(broken.wait(std::chrono::seconds(120)), 101);
  const std::string text =
      "Failed to setup app: error encountered during setup hook: JSON inválido: EOF while parsing a value at line 1 column 0";
  EXPECT_NE(err.find(text), std::string::npos) << err;
  std::string log = read_text_file(dir / "data/com.skarvel.app/crash.log");
  EXPECT_EQ(log.rfind("=== Skarvel 0.5.1 \xE2\x80\x94 unix ", 0), 0u) << log;
  EXPECT_NE(log.find(text + "\n"), std::string::npos) << log;
  EXPECT_TRUE(find_line("ready") == std::nullopt);

  // Without a display the shell itself cannot be built: exit code 101, nothing in crash.log.
  std::filesystem::remove(dir / "data/com.skarvel.app/known_hosts.json");
  std::filesystem::remove(dir / "data/com.skarvel.app/crash.log");
  Child headless = Child::start({kSmokeProgram}, env(false), true, -1, true);
  err = headless.read_all();
  EXPECT_EQ(headless.wait(std::chrono::seconds(120)), 101);
  EXPECT_NE(err.find("falha ao iniciar o Skarvel: "), std::string::npos) << err;
  EXPECT_FALSE(std::filesystem::exists(dir / "data/com.skarvel.app/crash.log"));
}
