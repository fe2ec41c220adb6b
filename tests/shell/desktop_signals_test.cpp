// The desktop program ends on SIGTERM, SIGINT and SIGHUP as its window's close ends it, tried in the
// real window driven through WebDriver: a save held on the disk (its flush made to wait by the
// stalling library) is written before the program exits with status 0, a second signal while it
// ends does not cut the save short, and a terminal open at the signal ends on a real sshd.
#include <gtest/gtest.h>

#include <signal.h>

#include <ostream>
#include <thread>

#include "../fixtures/sshd.hpp"
#include "../fixtures/stalls.hpp"
#include "../fixtures/webdriver.hpp"
#include "lib/json.hpp"
#include "shell/program_end.hpp"
#include "support/build_paths.hpp"

using namespace sk;
using namespace sk::testing;

namespace {

Json workspace_noting(const std::string& notes) {
  return {{"version", 1}, {"settings", {{"notes", notes}}}, {"projects", Json::array()}};
}

struct SignalCase {
  const char* name;
  std::vector<int> signals;  // sent one after the other while the save waits
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class DesktopSignals : public ::testing::TestWithParam<SignalCase> {};

}  // namespace

// A workspace save whose flush stands still when the signal comes: the program waits for it (a
// second signal changes nothing), writes it once the disk moves, logs nothing lost and exits 0.
TEST_P(DesktopSignals, EndAsTheWindowsCloseWithTheHeldSaveWritten) {
  Stalls stalls;
  DesktopDriver app(DesktopDriver::Attached{}, desktop_program(), {}, stalls.env("workspace.json", /*armed_later=*/true));
  ASSERT_TRUE(app.wait_for("window.__SKARVEL_BRIDGE__")) << "the window's page has no bridge";
  stalls.arm();
  app.run_async("const done = arguments[1]; window.__SKARVEL_BRIDGE__.invoke('workspace_save', {workspace: arguments[0]});"
                "done(null);",
                Json::array({workspace_noting("salvo ao receber o sinal")}));
  ASSERT_TRUE(eventually([&] { return stalls.waits("fsync") >= 1; }, std::chrono::seconds(30))) << "the save never flushed";

  for (int signal : GetParam().signals) {
    ASSERT_EQ(::kill(app.program().pid(), signal), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  EXPECT_FALSE(app.program().wait(std::chrono::seconds(1)).has_value()) << "the program ended with its save held";
  stalls.let_go();
  auto status = app.program().wait(std::chrono::seconds(30));
  ASSERT_TRUE(status.has_value()) << "the program did not end";
  EXPECT_EQ(*status, 0);
  EXPECT_NE(read_text(app.data_dir() / "workspace.json").find("salvo ao receber o sinal"), std::string::npos);
  EXPECT_EQ(read_text(app.data_dir() / "crash.log").find("workspace_save"), std::string::npos)
      << read_text(app.data_dir() / "crash.log");
}

INSTANTIATE_TEST_SUITE_P(EachSignal, DesktopSignals,
                         ::testing::Values(SignalCase{"Sigterm", {SIGTERM}}, SignalCase{"Sigint", {SIGINT}},
                                           SignalCase{"Sighup", {SIGHUP}},
                                           SignalCase{"SecondSigtermWhileItEnds", {SIGTERM, SIGTERM}},
                                           SignalCase{"SigintThenSigterm", {SIGINT, SIGTERM}}),
                         [](const ::testing::TestParamInfo<SignalCase>& info) { return std::string(info.param.name); });

// A terminal open when SIGTERM comes: its login is gone on the server, and the program, with no
// save to wait for, exits 0 long before the bound it gives its saves.
TEST(DesktopSignalEnd, ATerminalOpenAtSigtermEndsOnTheServer) {
  constexpr const char* kRootPassword = "s3nha-do-sinal";
  TempDir dir{"desktop-signal-terminal"};
  Sshd server(dir / "sshd", {.root_password = kRootPassword});
  const size_t logins_before = server.descendants().size();
  DesktopDriver app(DesktopDriver::Attached{}, desktop_program());
  ASSERT_TRUE(app.wait_for("window.__SKARVEL_BRIDGE__")) << "the window's page has no bridge";
  Json opened = open_terminal_in_page(app, "terminal", server.port(), kRootPassword);
  ASSERT_TRUE(opened.contains("ok")) << opened.dump();
  ASSERT_GT(server.descendants().size(), logins_before);

  auto asked = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(app.program().pid(), SIGTERM), 0);
  auto status = app.program().wait(std::chrono::seconds(30));
  ASSERT_TRUE(status.has_value()) << "the program did not end";
  EXPECT_EQ(*status, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, kFinishSavesWithin / 2) << "the end waited with nothing to save";
  EXPECT_TRUE(eventually([&] { return server.descendants().size() <= logins_before; }, std::chrono::seconds(10)))
      << server.descendants().size() - logins_before << " logins left on the server";
}
