// The development host as a browser sees it: the printed address, the page with the bridge's transport
// configuration, and the bridge WebSocket with its token and origin checks in front of the real
// dispatcher.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "../fixtures/process.hpp"
#include "../fixtures/ws_client.hpp"
#include "lib/json.hpp"

using namespace sk;
using namespace sk::testing;

namespace {

struct RunningDevHost {
  TempDir dir{"devhost"};
  Child child;
  uint16_t port = 0;
  std::string token;
  std::string line;

  RunningDevHost() {
    child = Child::start({SKARVEL_BINARY_DIR "/skarvel-devhost", "--port", "0"},
                         {{"XDG_DATA_HOME", (dir / "data").string()},
                          {"HOME", (dir / "home").string()},
                          {"ASAN_OPTIONS", "detect_leaks=0"}},
                         /*capture_stdout=*/true);
    line = child.read_line(std::chrono::seconds(120)).value_or("");
    std::smatch m;
    static const std::regex ready(R"(^skarvel-devhost listening on http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{32,})$)");
    if (std::regex_match(line, m, ready)) {
      port = uint16_t(std::stoi(m[1]));
      token = m[2];
    }
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }
};

Json next_json(WsClient& ws) {
  auto m = ws.next();
  if (!m || m->opcode != 1) return Json();
  return Json::parse(m->data);
}

}  // namespace

TEST(DevHost, BridgeRefusesWithoutTokenOrFromAnotherOrigin) {
  RunningDevHost host;
  ASSERT_NE(host.port, 0) << "ready line: " << host.line;

  struct Case {
    std::string target, origin;
  };
  const Case refused[] = {
      {"/bridge", host.origin()},                              // no token
      {"/bridge?token=", host.origin()},                       // empty token
      {"/bridge?token=" + host.token + "0", host.origin()},    // longer token
      {"/bridge?token=" + std::string(host.token.size(), 'a'), host.origin()},
      {"/bridge?token=" + host.token, ""},                      // no Origin
      {"/bridge?token=" + host.token, "http://evil.example"},
      {"/bridge?token=" + host.token, "http://localhost:" + std::to_string(host.port)},
  };
  for (const auto& c : refused) {
    WsClient ws;
    EXPECT_EQ(ws.connect(host.port, c.target, c.origin), 403) << c.target << " origin " << c.origin;
  }
  // Nothing ran: a refused connection leaves no trace of a command (no crash either).
  EXPECT_FALSE(std::filesystem::exists(host.dir / "data/com.skarvel.app/crash.log"));
}

TEST(DevHost, InvokesCommandsOverTheWebSocket) {
  RunningDevHost host;
  ASSERT_NE(host.port, 0) << "ready line: " << host.line;

  // Same data folder rules as the desktop program.
  struct stat st {};
  ASSERT_EQ(::stat((host.dir / "data/com.skarvel.app").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  WsClient ws;
  ASSERT_EQ(ws.connect(host.port, "/bridge?token=" + host.token, host.origin()), 101);
  ASSERT_TRUE(ws.send_text(R"({"t":"invoke","id":1,"cmd":"app_info","args":{}})"));
  Json reply = next_json(ws);
  ASSERT_EQ(reply["t"], "reply") << reply.dump();
  EXPECT_EQ(reply["id"], 1);
  EXPECT_EQ(reply["ok"]["version"], "0.5.1");
  EXPECT_EQ(reply["ok"]["os"], "linux");

  ASSERT_TRUE(ws.send_text(R"({"t":"invoke","id":2,"cmd":"app_info ","args":{}})"));
  reply = next_json(ws);
  EXPECT_EQ(reply["err"], "Command app_info  not found");

  // Operations the host cannot do answer a clear shell error; ones outside the table are refused.
  ASSERT_TRUE(ws.send_text(R"({"t":"op","id":3,"op":"dialog.open","args":{}})"));
  reply = next_json(ws);
  EXPECT_EQ(reply["err"], "Erro do shell: a operação `dialog.open` não está disponível no devhost");
  ASSERT_TRUE(ws.send_text(R"({"t":"op","id":4,"op":"window.close","args":{}})"));
  reply = next_json(ws);
  EXPECT_EQ(reply["err"], "Erro do shell: a operação `window.close` não é permitida na janela main");

  // A broken message is dropped; the connection goes on.
  ASSERT_TRUE(ws.send_text(R"({"t":5,"id":"x"})"));
  ASSERT_TRUE(ws.send_text("not json"));
  ASSERT_TRUE(ws.send_text(R"({"t":"invoke","id":5,"cmd":"startup_open_connection"})"));
  reply = next_json(ws);
  EXPECT_EQ(reply["id"], 5);
  EXPECT_TRUE(reply["ok"].is_null());
}

TEST(DevHost, ServesThePageWithTheTransportConfiguration) {
  RunningDevHost host;
  ASSERT_NE(host.port, 0) << "ready line: " << host.line;
  auto [status, page] = http_get(host.port, "/?token=" + host.token);
  EXPECT_EQ(status, 200);
  auto head = page.find("<head");
  auto script = page.find("<script src=\"/__skarvel/transport.js\"></script>");
  ASSERT_NE(script, std::string::npos) << page;
  EXPECT_LT(head, script);
  // The configuration comes before any of the page's own scripts (the bridge's among them).
  EXPECT_EQ(page.find("<script", head), script);

  auto [js_status, js] = http_get(host.port, "/__skarvel/transport.js");
  EXPECT_EQ(js_status, 200);
  EXPECT_NE(js.find("window.__SKARVEL_TRANSPORT__ = {\"kind\":\"websocket\"};"), std::string::npos) << js;
  EXPECT_NE(js.find("Content-Type: text/javascript"), std::string::npos);
  EXPECT_EQ(js.find(host.token), std::string::npos);  // the token is never served

  EXPECT_EQ(http_get(host.port, "/no/such/file.js").first, 404);
}
