// Embedded pages in the real desktop window, driven through WebDriver: the program (velmora, with
// the built interface) under a private display and bus; a local HTTP server and a self-signed
// HTTPS server (openssl s_server) on 127.0.0.1; commands sent by the window's own page over the real
// bridge, and the state events the child views send back.
#include <gtest/gtest.h>

#include "support/build_paths.hpp"
#include "../fixtures/net.hpp"
#include "../fixtures/process.hpp"
#include "../fixtures/webdriver.hpp"
#include "lib/json.hpp"

using namespace sk;
using namespace sk::testing;

namespace {

// Pages of the local servers. Each reports what it sees in its title, the one thing a state event
// carries from the page.
const std::pair<const char*, const char*> kPages[] = {
    {"first.html", "<!doctype html><title>Primeira</title><body style='background:#f0f'>um</body>"},
    {"second.html", "<!doctype html><title>Segunda</title><body>dois</body>"},
    {"size.html",
     "<!doctype html><title>-</title><script>"
     "function report(){document.title=document.visibilityState+' '+innerWidth+'x'+innerHeight;}"
     "addEventListener('resize',report);document.addEventListener('visibilitychange',report);"
     "addEventListener('load',report);</script>"},
    {"opener.html",
     "<!doctype html><title>abrindo</title><a id=blank href='/second.html' target=_blank>nova</a><script>"
     "window.open('file:///etc/hostname');window.open('javascript:document.title=\"script\"');"
     "window.open('data:text/html,<title>dados</title>');window.open('about:blank');"
     "window.open('ftp://127.0.0.1/');window.open('skarvel://localhost/index.html');"
     "setTimeout(function(){document.title='tentou';document.getElementById('blank').click();},300);</script>"},
    {"hostile.html",
     "<!doctype html><title>-</title><script>"
     "var r={};var h=window.webkit&&window.webkit.messageHandlers;"
     "r.handler=typeof(h&&h.skarvel);r.bridge=typeof window.__SKARVEL_BRIDGE__;"
     "r.transport=typeof window.__SKARVEL_TRANSPORT__;"
     "try{h.skarvel.postMessage(JSON.stringify({t:'invoke',id:1,cmd:'vault_create',args:{password:'hostile-pass'}}));"
     "r.posted=true}catch(e){r.posted=false}"
     "fetch('skarvel://localhost/index.html').then(function(){return 'read'},function(){return 'refused'})"
     ".then(function(f){r.fetch=f;document.title=JSON.stringify(r);});</script>"},
    {"color.html",
     "<!doctype html><title>cor</title><style>html,body{margin:0;height:100%;background:#ff00ff}</style>"},
    {"secure.html", "<!doctype html><title>Segura</title><body>tls</body>"},
};

class WebViewsInTheWindow : public ::testing::Test {
 protected:
  TempDir site{"web-site"};
  uint16_t http_port = 0;
  std::optional<ServerProcess> http;
  std::unique_ptr<DesktopDriver> app;

  void SetUp() override {
    for (auto [name, body] : kPages) write_text(site / name, body);
    http_port = start_on_free_port([&](uint16_t port) {
      http.emplace("http.server",
                   std::vector<std::string>{"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1",
                                            "--directory", site.path().string(), std::to_string(port)},
                   site / "http.log");
      http->wait_listening(port);
    });
    app = std::make_unique<DesktopDriver>(desktop_program());
    ASSERT_TRUE(app->wait_for("window.__SKARVEL_BRIDGE__")) << "the window's page has no bridge";
    // Every state event the page receives, in order.
    app->run_async(
        "const done = arguments[0]; window.__states = [];"
        "window.__SKARVEL_BRIDGE__.listen('web://state', p => window.__states.push(p)).then(() => done(null));");
  }

  std::string page(const char* name) const { return "http://127.0.0.1:" + std::to_string(http_port) + "/" + name; }

  // Invokes a command from the page; the answer, or {"error": text}.
  Json invoke(const std::string& cmd, const Json& args) {
    return app->run_async(
        "const done = arguments[2];"
        "window.__SKARVEL_BRIDGE__.invoke(arguments[0], arguments[1]).then(v => done({ok: v}), e => done({error: String(e)}));",
        Json::array({cmd, args}));
  }
  Json open(const std::string& id, const std::string& url, bool insecure = false, Json bounds = Json::array({40, 60, 500, 300})) {
    return invoke("web_open", {{"id", id}, {"url", url}, {"bounds", bounds}, {"ignoreCertErrors", insecure}});
  }
  std::vector<Json> states(const std::string& id) {
    std::vector<Json> out;
    // The keys in the event's own order (the way back through WebDriver does not keep it).
    for (auto& s : app->run("return window.__states;"))
      if (s["id"] == id) out.push_back({{"id", s["id"]}, {"url", s["url"]}, {"title", s["title"]}, {"loading", s["loading"]}});
    return out;
  }
  // Waits for a state event of `id` with `key` equal to `value`, after the first `from` events.
  bool wait_state(const std::string& id, const char* key, const Json& value, size_t from = 0) {
    return eventually(
        [&] {
          auto all = states(id);
          for (size_t i = from; i < all.size(); ++i)
            if (all[i][key] == value) return true;
          return false;
        },
        std::chrono::seconds(120));
  }
  bool has_title(const std::string& id, const std::string& title) {
    for (auto& s : states(id))
      if (s["title"] == title) return true;
    return false;
  }
};

const Json kNull = Json{{"ok", nullptr}};

}  // namespace

TEST_F(WebViewsInTheWindow, ChildViewsFollowTheCommandsAndReportTheirPages) {
  ASSERT_EQ(open("tab-1", " 127.0.0.1:" + std::to_string(http_port) + "/first.html "), kNull);
  ASSERT_TRUE(wait_state("tab-1", "loading", false)) << Json(states("tab-1")).dump();
  ASSERT_TRUE(wait_state("tab-1", "title", "Primeira"));
  auto first = states("tab-1");
  // The load starts first and finishes last, both with the address and no title.
  EXPECT_EQ(first.front().dump(), Json({{"id", "tab-1"}, {"url", page("first.html")}, {"title", nullptr}, {"loading", true}}).dump());
  Json finished = {{"id", "tab-1"}, {"url", page("first.html")}, {"title", nullptr}, {"loading", false}};
  EXPECT_NE(std::find(first.begin(), first.end(), finished), first.end()) << Json(first).dump();
  for (auto& s : first) {
    if (!s["title"].is_null()) {
      EXPECT_TRUE(s["url"].is_null() && s["loading"].is_null()) << s.dump();
    }
  }

  // navigate, back, forward, reload: each page in turn, in order
  size_t seen = states("tab-1").size();
  ASSERT_EQ(invoke("web_navigate", {{"id", "tab-1"}, {"url", page("second.html")}}), kNull);
  ASSERT_TRUE(wait_state("tab-1", "title", "Segunda", seen));
  seen = states("tab-1").size();
  ASSERT_EQ(invoke("web_history", {{"id", "tab-1"}, {"action", "back"}}), kNull);
  ASSERT_TRUE(wait_state("tab-1", "url", page("first.html"), seen));
  ASSERT_TRUE(wait_state("tab-1", "loading", false, seen));
  seen = states("tab-1").size();
  ASSERT_EQ(invoke("web_history", {{"id", "tab-1"}, {"action", "forward"}}), kNull);
  ASSERT_TRUE(wait_state("tab-1", "url", page("second.html"), seen));
  seen = states("tab-1").size();
  ASSERT_EQ(invoke("web_history", {{"id", "tab-1"}, {"action", "reload"}}), kNull);
  ASSERT_TRUE(wait_state("tab-1", "loading", true, seen));
  ASSERT_TRUE(wait_state("tab-1", "loading", false, seen));
  auto reload = states("tab-1");
  reload.erase(reload.begin(), reload.begin() + long(seen));
  EXPECT_EQ(reload.front()["url"], page("second.html"));
  EXPECT_EQ(invoke("web_history", {{"id", "tab-1"}, {"action", "Back"}}), Json({{"error", "ação inválida"}}));
  EXPECT_EQ(invoke("web_navigate", {{"id", "tab-1"}, {"url", "ftp://10.0.0.5"}}),
            Json({{"error", "protocolo não suportado: ftp"}}));

  // Bounds and visibility, as the page inside sees them.
  ASSERT_EQ(invoke("web_navigate", {{"id", "tab-1"}, {"url", page("size.html")}}), kNull);
  ASSERT_TRUE(wait_state("tab-1", "title", "visible 500x300"));
  ASSERT_EQ(invoke("web_bounds", {{"id", "tab-1"}, {"bounds", {{"x", 10}, {"y", 20}, {"width", 320}, {"height", 0}}}, {"visible", true}}), kNull);
  ASSERT_TRUE(wait_state("tab-1", "title", "visible 320x1")) << Json(states("tab-1")).dump();
  ASSERT_EQ(invoke("web_bounds", {{"id", "tab-1"}, {"bounds", Json::array({0, 0, 0, 0})}, {"visible", false}}), kNull);
  ASSERT_TRUE(wait_state("tab-1", "title", "hidden 320x1"));
  ASSERT_EQ(invoke("web_bounds", {{"id", "tab-1"}, {"bounds", Json::array({0, 0, 400, 250})}, {"visible", true}}), kNull);
  ASSERT_TRUE(wait_state("tab-1", "title", "visible 400x250"));

  // A second open under the same id replaces the view; a close ends it.
  ASSERT_EQ(open("tab-1", page("second.html")), kNull);
  ASSERT_EQ(invoke("web_close", {{"id", "tab-1"}}), kNull);
  EXPECT_EQ(invoke("web_bounds", {{"id", "tab-1"}, {"bounds", Json::array({0, 0, 1, 1})}, {"visible", true}}),
            Json({{"error", "página não está aberta"}}));
  EXPECT_EQ(invoke("web_close", {{"id", "tab-1"}}), kNull);
}

// Where the page shows in the window: a magenta page over the interface, in the client area's
// logical pixels, moved and hidden by web_bounds.
TEST_F(WebViewsInTheWindow, TheViewCoversItsRectangleOfTheWindow) {
  constexpr uint32_t kMagenta = 0xFF00FF;
  ASSERT_EQ(open("c", page("color.html"), false, {{"x", 200}, {"y", 150}, {"width", 300}, {"height", 200}}), kNull);
  ASSERT_TRUE(wait_state("c", "loading", false));
  auto covers = [&](int x, int y, int w, int h) {
    return eventually([&] {
      WindowPicture pic = picture_of_window(app->display(), "Skarvel");
      auto is = [&](int px, int py) { return pic.at(uint32_t(px), uint32_t(py)) == kMagenta; };
      return is(x + 2, y + 2) && is(x + w - 3, y + h - 3) && !is(x - 3, y + 2) && !is(x + 2, y - 3) &&
             !is(x + w + 2, y + h - 3) && !is(x + w - 3, y + h + 2);
    }, std::chrono::seconds(30));
  };
  EXPECT_TRUE(covers(200, 150, 300, 200));
  ASSERT_EQ(invoke("web_bounds", {{"id", "c"}, {"bounds", Json::array({600, 90, 120, 80})}, {"visible", true}}), kNull);
  EXPECT_TRUE(covers(600, 90, 120, 80));
  ASSERT_EQ(invoke("web_bounds", {{"id", "c"}, {"bounds", Json::array({0, 0, 0, 0})}, {"visible", false}}), kNull);
  EXPECT_TRUE(eventually([&] {
    WindowPicture pic = picture_of_window(app->display(), "Skarvel");
    return pic.width > 0 && pic.at(610, 100) != kMagenta;
  }, std::chrono::seconds(30)));
}

TEST_F(WebViewsInTheWindow, ASelfSignedPageLoadsOnlyInTheInsecureProfile) {
  TempDir tls{"web-tls"};
  write_text(tls / "secure.html", "<!doctype html><title>Segura</title><body>tls</body>");
  Child keygen = Child::start({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj",
                               "/CN=127.0.0.1", "-days", "1", "-keyout", (tls / "key.pem").string(), "-out",
                               (tls / "cert.pem").string()},
                              {}, true, -1, true);
  keygen.read_all();
  ASSERT_EQ(keygen.wait(std::chrono::seconds(60)), 0);
  // -WWW serves the files of its working folder.
  std::optional<ServerProcess> server;
  uint16_t port = start_on_free_port([&](uint16_t port) {
    server.emplace("openssl s_server",
                   std::vector<std::string>{"/bin/sh", "-c",
                                            "cd '" + tls.path().string() +
                                                "' && exec /usr/bin/openssl s_server -quiet -WWW -accept 127.0.0.1:" +
                                                std::to_string(port) + " -cert cert.pem -key key.pem"},
                   tls / ("s_server-" + std::to_string(port) + ".log"));
    server->wait_listening(port);
  });
  std::string url = "https://127.0.0.1:" + std::to_string(port) + "/secure.html";

  ASSERT_EQ(open("strict", url, false), kNull);
  ASSERT_TRUE(wait_state("strict", "loading", false)) << Json(states("strict")).dump();
  ASSERT_EQ(open("lenient", url, true), kNull);
  ASSERT_TRUE(wait_state("lenient", "title", "Segura")) << Json(states("lenient")).dump();
  EXPECT_FALSE(has_title("strict", "Segura")) << Json(states("strict")).dump();
  EXPECT_TRUE(std::filesystem::is_directory(app->data_dir() / "webview-insecure"));
  // The default profile keeps refusing after the insecure one accepted the certificate.
  ASSERT_EQ(invoke("web_history", {{"id", "strict"}, {"action", "reload"}}), kNull);
  size_t seen = states("strict").size();
  ASSERT_TRUE(wait_state("strict", "loading", false, seen));
  EXPECT_FALSE(has_title("strict", "Segura"));
}

TEST_F(WebViewsInTheWindow, NewWindowsStayInTheViewAndOnlyForWebPages) {
  ASSERT_EQ(open("pop", page("opener.html")), kNull);
  ASSERT_TRUE(wait_state("pop", "title", "Segunda")) << Json(states("pop")).dump();
  for (auto& s : states("pop")) {
    if (!s["url"].is_string()) continue;
    std::string u = s["url"];
    EXPECT_EQ(u.rfind("http://127.0.0.1:", 0), 0u) << "the view showed " << u;
  }
  EXPECT_FALSE(has_title("pop", "script"));
  EXPECT_FALSE(has_title("pop", "dados"));
  // Still one top-level window.
  Child tree = Child::start({"/usr/bin/xwininfo", "-display", app->display(), "-root", "-tree"}, {}, true);
  std::string windows = tree.read_all();
  size_t count = 0;
  for (size_t at = windows.find("\"Skarvel\""); at != std::string::npos; at = windows.find("\"Skarvel\"", at + 1)) ++count;
  EXPECT_EQ(count, 1u) << windows;
}

TEST_F(WebViewsInTheWindow, AHostilePageInAChildViewReachesNoCommand) {
  ASSERT_EQ(open("evil", page("hostile.html")), kNull);
  ASSERT_TRUE(eventually([&] {
    for (auto& s : states("evil"))
      if (s["title"].is_string() && s["title"].get<std::string>().rfind("{", 0) == 0) return true;
    return false;
  }, std::chrono::seconds(120))) << Json(states("evil")).dump();
  Json report;
  for (auto& s : states("evil"))
    if (s["title"].is_string() && s["title"].get<std::string>().rfind("{", 0) == 0) report = Json::parse(s["title"].get<std::string>());
  EXPECT_EQ(report["handler"], "undefined");
  EXPECT_EQ(report["bridge"], "undefined");
  EXPECT_EQ(report["transport"], "undefined");
  EXPECT_EQ(report["posted"], false);
  EXPECT_EQ(report["fetch"], "refused");
  EXPECT_FALSE(std::filesystem::exists(app->data_dir() / "vault.json"));
  // The window's own page still reaches the core.
  EXPECT_EQ(invoke("vault_status", Json::object())["ok"].is_object(), true);
}

TEST_F(WebViewsInTheWindow, TheInterfaceCreatesTheVaultAndOpensAPage) {
  // The lock screen of a first start: create the master password.
  ASSERT_TRUE(app->wait_for("[...document.querySelectorAll('h1,h2')].some(h => h.textContent.includes('Criar senha mestre'))"))
      << app->run("return document.body.innerText;").dump();
  app->type(app->find("input[placeholder='Senha mestre']"), "correct horse battery");
  app->type(app->find("input[placeholder='Confirmar senha']"), "correct horse battery");
  app->click(app->find_xpath("//button[normalize-space()='Criar cofre']"));
  ASSERT_TRUE(app->wait_for("document.querySelector('[data-testid=workbench]') && !document.querySelector('.lock-screen')"))
      << app->run("return document.body.innerText;").dump();
  EXPECT_TRUE(std::filesystem::exists(app->data_dir() / "vault.json"));
  EXPECT_EQ(invoke("vault_status", Json::object())["ok"]["unlocked"], true);

  // One page opened from the window's page, over its area.
  ASSERT_EQ(open("3f2b8c1e-0a4d-4e6f-9b7a-1c2d3e4f5a6b", page("first.html"), false, {{"x", 280}, {"y", 80}, {"width", 700}, {"height", 500}}),
            kNull);
  ASSERT_TRUE(wait_state("3f2b8c1e-0a4d-4e6f-9b7a-1c2d3e4f5a6b", "title", "Primeira"));
}

// Automation only with the test switch: without it the program drops the inspector's address from
// its environment and nothing listens there.
TEST(DesktopAutomation, OnlyTheTestSwitchOpensTheWindowToWebDriver) {
  for (bool with_switch : {false, true}) {
    TempDir dir{"automation"};
    XDisplay display;
    SessionBus bus;
    uint16_t port = free_tcp_port();
    std::vector<std::string> argv = {desktop_program()};
    if (with_switch) argv.push_back("--automation");
    EnvChanges env = desktop_session_env(dir.path(), &display, bus);
    env["WEBKIT_INSPECTOR_SERVER"] = "127.0.0.1:" + std::to_string(port);
    Child app = Child::start(argv, env);
    // The window is up once its data folder exists and its title shows on the display.
    ASSERT_TRUE(eventually([&] {
      Child tree = Child::start({"/usr/bin/xwininfo", "-display", display.name(), "-root", "-tree"}, {}, true);
      return tree.read_all().find("\"Skarvel\"") != std::string::npos;
    }, std::chrono::seconds(150)));
    // The program's own listener: another program's on that port would not count.
    EXPECT_EQ(eventually([&] { return process_listens_on(app.pid(), port); }, std::chrono::seconds(with_switch ? 60 : 5)),
              with_switch)
        << (with_switch ? "the switch did not open the inspector" : "an inspector listens without the switch");
    app.stop();
  }
}

// A minimised window hides its page, and the page's timers still fire at their pace (the terminal
// widget takes in its output on timers: throttled to about one a second, a flood's remote program
// would wait on the hidden window). Minimised as a user does it, through a window manager
// (openbox) on the window's display; keys and the minimise go through X (xdotool).
TEST(DesktopHiddenWindow, AMinimisedWindowsPageKeepsItsTimers) {
  DesktopDriver app(desktop_program());
  ASSERT_TRUE(app.wait_for("window.__SKARVEL_BRIDGE__"));
  const EnvChanges on_display = {{"DISPLAY", app.display()}};
  Child manager = Child::start({"/usr/bin/openbox", "--sm-disable"}, on_display);
  // Chained zero-delay timers for 2 s of the page's clock: how many ran.
  auto hops = [&] {
    return app.run_async(
        "const done = arguments[0]; let n = 0; const t0 = performance.now();"
        "const hop = () => { n++; if (performance.now() - t0 < 2000) setTimeout(hop, 0); else done(n); }; hop();");
  };
  const Json shown = hops();
  std::string window;
  ASSERT_TRUE(eventually([&] {
    Child search = Child::start({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^Skarvel$"}, on_display, true);
    window = search.read_line(std::chrono::seconds(10)).value_or("");
    return !window.empty();
  }, std::chrono::seconds(60)));
  Child minimise = Child::start({"/usr/bin/xdotool", "windowminimize", "--sync", window}, on_display);
  ASSERT_EQ(minimise.wait(std::chrono::seconds(30)), 0);
  ASSERT_TRUE(app.wait_for("document.visibilityState === 'hidden'", std::chrono::seconds(30)));
  const Json hidden = hops();
  // Unthrottled, hundreds (nested timers wait at least 4 ms); throttled, two or three.
  EXPECT_GT(hidden.get<int>(), 100) << "shown: " << shown.dump();
  manager.stop();
}
