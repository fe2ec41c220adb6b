// The window's page when its web process ends, in the real desktop window driven through WebDriver
// against a real sshd: the terminal it had open in full flood ends on the server within seconds, an
// embedded page it opened is closed, and the page comes back unlocked or locked as the vault is.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "../fixtures/net.hpp"
#include "../fixtures/process.hpp"
#include "../fixtures/sshd.hpp"
#include "../fixtures/terminal.hpp"
#include "../fixtures/webdriver.hpp"
#include "lib/json.hpp"
#include "support/build_paths.hpp"

using namespace sk;
using namespace sk::testing;

namespace {

constexpr const char* kRootPassword = "s3nha-da-janela";

class PageGoneInTheWindow : public ::testing::Test {
 protected:
  TempDir dir{"desktop-page-gone"};
  std::unique_ptr<DesktopDriver> app;

  void SetUp() override {
    app = std::make_unique<DesktopDriver>(DesktopDriver::Attached{}, desktop_program());
    ASSERT_TRUE(app->wait_for("window.__SKARVEL_BRIDGE__")) << "the window's page has no bridge";
  }
  Json invoke(const std::string& cmd, const Json& args = Json::object()) {
    return app->run_async(
        "const done = arguments[2];"
        "window.__SKARVEL_BRIDGE__.invoke(arguments[0], arguments[1]).then(v => done({ok: v}), e => done({error: String(e)}));",
        Json::array({cmd, args}));
  }
  // Whether the page shows the lock screen (the workbench mounts only without it).
  bool wait_shown(bool locked) {
    const std::string lock = "document.querySelector('.lock-screen')";
    return app->wait_for(locked ? lock + " !== null" : lock + " === null && document.querySelector('.app') !== null");
  }
  // The user creates the vault on the lock screen; the workbench comes.
  void create_vault() {
    ASSERT_TRUE(wait_shown(true));
    app->type(app->find("input[placeholder='Senha mestre']"), "mestra-da-janela");
    app->type(app->find("input[placeholder='Confirmar senha']"), "mestra-da-janela");
    app->click(app->find(".lock-card button.primary"));
    ASSERT_TRUE(wait_shown(false)) << "the workbench did not come";
  }
  // Ends the window's web process as a crash would. The view loads the page again; the WebDriver
  // ends its session with the page, so a new one is made on the same program.
  std::vector<pid_t> web_processes() { return window_processes(app->data_dir().parent_path(), "WebKitWebProces"); }
  // Kills the window's web processes (those named, else all of them) and attaches to the page that
  // comes back.
  void kill_web_process(std::vector<pid_t> pids = {}) {
    if (pids.empty()) pids = web_processes();
    ASSERT_FALSE(pids.empty()) << "no web process of the window";
    for (pid_t p : pids) ::kill(p, SIGKILL);
    attach_to_the_page_back();
  }
  // A new session on the page the view loads again. On a busy machine a session can be made before
  // WebKit has seen the killed process go, and it ends with that page: then a later one is made.
  void attach_to_the_page_back() {
    ASSERT_TRUE(eventually([&] {
      try {
        app->attach();
        return app->wait_for("window.__SKARVEL_BRIDGE__", std::chrono::seconds(15));
      } catch (const std::exception&) {
        return false;
      }
    }, std::chrono::seconds(60))) << "the page did not come back";
  }
};

}  // namespace

// A terminal in full flood, its output paced by what the page reported drawn, when the page's web
// process is killed with the vault unlocked: its login ends on the server within seconds, and the
// page comes back to the workbench, not to the lock screen.
TEST_F(PageGoneInTheWindow, ItsTerminalEndsOnTheServerAndThePageComesBackUnlocked) {
  Sshd server(dir / "sshd", {.root_password = kRootPassword});
  const size_t logins_before = server.descendants().size();
  create_vault();
  // The page counts the terminal's output.
  app->run("window.__out = 0;");
  Json opened = open_terminal_in_page(*app, "enxurrada", server.port(), kRootPassword,
                                      "m => { if (m && m.type === 'data') window.__out += m.data.length; }");
  ASSERT_TRUE(opened.contains("ok")) << opened.dump();
  ASSERT_TRUE(invoke("ssh_write", {{"sessionId", "enxurrada"}, {"data", terminal_input("seq 1 1000000000\n")}}).contains("ok"));
  ASSERT_TRUE(app->wait_for("window.__out > 1000000", std::chrono::seconds(60))) << "no flood reached the page";
  ASSERT_TRUE(invoke("terminal_ack", {{"sessionId", "enxurrada"}, {"bytes", 4096}}).contains("ok"));
  ASSERT_GT(server.descendants().size(), logins_before);

  kill_web_process();
  EXPECT_TRUE(eventually([&] { return server.descendants().size() <= logins_before; }, std::chrono::seconds(10)))
      << server.descendants().size() - logins_before << " logins of the gone page left on the server";
  EXPECT_TRUE(wait_shown(false)) << "the page came back locked while the vault is unlocked";
  EXPECT_EQ(invoke("ssh_write", {{"sessionId", "enxurrada"}, {"data", terminal_input("x")}}),
            Json({{"error", "sessão não encontrada"}}));
}

// The page's web process killed and the one WebKit starts for the page's reload stopped before the
// reload can commit: the terminal the gone page had open ends on the server all the same, within
// seconds (the page's going is known when its process ends, not when the next page comes); once
// the new process runs on, the page comes back.
TEST_F(PageGoneInTheWindow, ItsTerminalEndsBeforeTheReloadCommits) {
  Sshd server(dir / "sshd", {.root_password = kRootPassword});
  const size_t logins_before = server.descendants().size();
  Json opened = open_terminal_in_page(*app, "antes-do-recarregar", server.port(), kRootPassword);
  ASSERT_TRUE(opened.contains("ok")) << opened.dump();
  ASSERT_GT(server.descendants().size(), logins_before);

  const std::vector<pid_t> gone = web_processes();
  ASSERT_FALSE(gone.empty()) << "no web process of the window";
  for (pid_t p : gone) ::kill(p, SIGKILL);
  // The reload's process is stopped as soon as it shows, long before it could load the page.
  std::vector<pid_t> stopped;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (stopped.empty() && std::chrono::steady_clock::now() < until) {
    for (pid_t p : web_processes())
      if (std::find(gone.begin(), gone.end(), p) == gone.end() && ::kill(p, SIGSTOP) == 0) stopped.push_back(p);
    if (stopped.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_FALSE(stopped.empty()) << "WebKit started no process for the reload";
  EXPECT_TRUE(eventually([&] { return server.descendants().size() <= logins_before; }, std::chrono::seconds(10)))
      << server.descendants().size() - logins_before << " logins of the gone page left on the server";
  for (pid_t p : stopped) ::kill(p, SIGCONT);
  attach_to_the_page_back();
}

// An embedded page the window's page opened is closed when the page goes with its web process: the
// next page finds no view under its id.
TEST_F(PageGoneInTheWindow, AnEmbeddedPageItOpenedIsClosedWithIt) {
  TempDir site{"desktop-page-gone-site"};
  write_text(site / "pagina.html", "<!doctype html><title>Embutida</title><body>embutida</body>");
  const uint16_t port = free_tcp_port();
  Child http = Child::start({"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory",
                             site.path().string(), std::to_string(port)},
                            {}, true, -1, true);
  ASSERT_TRUE(wait_for_port(port));
  // The page's own web process, before the embedded page has one of its own (which the page's going
  // does not end).
  const std::vector<pid_t> page_processes = web_processes();
  const Json bounds = Json::array({40, 60, 300, 200});
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/pagina.html";
  ASSERT_EQ(invoke("web_open", {{"id", "embutida"}, {"url", url}, {"bounds", bounds}, {"ignoreCertErrors", false}}),
            Json({{"ok", nullptr}}));
  ASSERT_EQ(invoke("web_bounds", {{"id", "embutida"}, {"bounds", bounds}, {"visible", true}}), Json({{"ok", nullptr}}));
  kill_web_process(page_processes);
  EXPECT_EQ(invoke("web_bounds", {{"id", "embutida"}, {"bounds", bounds}, {"visible", true}}),
            Json({{"error", "página não está aberta"}}));
}

// The page's web process killed while the vault is locked: the page comes back to the lock screen.
TEST_F(PageGoneInTheWindow, ThePageComesBackLockedWhenTheVaultIs) {
  create_vault();
  app->click(app->find("button[title='Bloquear cofre']"));
  ASSERT_TRUE(wait_shown(true));
  kill_web_process();
  EXPECT_TRUE(wait_shown(true)) << "the page came back unlocked while the vault is locked";
  EXPECT_TRUE(app->wait_for("document.querySelector('.lock-card') && "
                            "document.querySelector('.lock-card').textContent.includes('Cofre bloqueado')"));
  EXPECT_EQ(invoke("vault_status")["ok"]["unlocked"], false);
}
