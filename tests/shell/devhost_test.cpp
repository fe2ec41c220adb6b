// The development host as a browser sees it: the printed address, the page with the bridge's transport
// configuration, and the bridge WebSocket with its token and origin checks in front of the real
// dispatcher.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <regex>

#include "support/build_paths.hpp"
#include "../fixtures/process.hpp"
#include "../fixtures/ws_client.hpp"
#include "running_devhost.hpp"
#include "lib/json.hpp"
#include "lib/limits.hpp"

using namespace sk;
using namespace sk::testing;

namespace {

// The shared objects mapped into a process whose file name contains `part`.
std::vector<std::string> mapped(pid_t pid, const std::string& part) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    auto slash = line.find('/');
    if (slash == std::string::npos) continue;
    std::string path = line.substr(slash);
    if (path.substr(path.rfind('/') + 1).find(part) != std::string::npos &&
        std::find(out.begin(), out.end(), path) == out.end())
      out.push_back(path);
  }
  return out;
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

TEST(DevHost, TestStandinsAnswerTheFileDialogsAndKeepTheClipboard) {
  TempDir answers{"standins"};
  RunningDevHost host(answers.path().string());
  ASSERT_NE(host.port, 0) << "ready line: " << host.line;
  WsClient ws;
  ASSERT_EQ(ws.connect(host.port, "/bridge?token=" + host.token, host.origin()), 101);

  // No answer waiting: the dialog answers null, as a cancelled one; its request is written down.
  ASSERT_TRUE(ws.send_text(R"({"t":"op","id":1,"op":"dialog.save","args":{"title":"Salvar arquivo","defaultPath":"a.txt"}})"));
  Json reply = next_json(ws);
  EXPECT_TRUE(reply.contains("ok") && reply["ok"].is_null()) << reply.dump();
  Json request = Json::parse(read_text_file(answers.path() / "dialog-request.json"));
  EXPECT_EQ(request["op"], "dialog.save");
  EXPECT_EQ(request["args"]["defaultPath"], "a.txt");

  // A waiting answer is given once and consumed.
  write_text(answers.path() / "dialog-answer.json", R"(["/tmp/x", "/tmp/y"])");
  ASSERT_TRUE(ws.send_text(R"({"t":"op","id":2,"op":"dialog.open","args":{"multiple":true}})"));
  reply = next_json(ws);
  EXPECT_EQ(reply["ok"], Json::parse(R"(["/tmp/x", "/tmp/y"])"));
  EXPECT_FALSE(std::filesystem::exists(answers.path() / "dialog-answer.json"));

  ASSERT_TRUE(ws.send_text(R"({"t":"op","id":3,"op":"clipboard.writeText","args":{"text":"olá"}})"));
  EXPECT_TRUE(next_json(ws)["ok"].is_null());
  ASSERT_TRUE(ws.send_text(R"({"t":"op","id":4,"op":"clipboard.readText","args":{}})"));
  EXPECT_EQ(next_json(ws)["ok"], "olá");

  // Operations without a stand-in stay unavailable.
  ASSERT_TRUE(ws.send_text(R"({"t":"op","id":5,"op":"window.isFullscreen","args":{}})"));
  EXPECT_EQ(next_json(ws)["err"], "Erro do shell: a operação `window.isFullscreen` não está disponível no devhost");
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

TEST(DevHost, RefusesEmbeddedPagesWithItsOwnText) {
  RunningDevHost host;
  ASSERT_NE(host.port, 0) << "ready line: " << host.line;
  WsClient ws;
  ASSERT_EQ(ws.connect(host.port, "/bridge?token=" + host.token, host.origin()), 101);
  const std::pair<std::string, Json> calls[] = {
      {R"({"t":"invoke","id":1,"cmd":"web_open","args":{"id":"t","url":"127.0.0.1:9","bounds":[0,0,10,10],"ignoreCertErrors":false}})",
       "Erro do shell: o devhost não mostra páginas embutidas: elas só abrem na janela do programa"},
      {R"({"t":"invoke","id":2,"cmd":"web_open","args":{"id":"t","url":"ftp://x","bounds":[0,0,10,10],"ignoreCertErrors":false}})",
       "protocolo não suportado: ftp"},
      {R"({"t":"invoke","id":3,"cmd":"web_bounds","args":{"id":"t","bounds":[0,0,10,10],"visible":true}})",
       "página não está aberta"},
      {R"({"t":"invoke","id":4,"cmd":"web_history","args":{"id":"t","action":"back"}})", "página não está aberta"},
      {R"({"t":"invoke","id":5,"cmd":"web_close","args":{"id":"t"}})", nullptr},
  };
  for (const auto& [message, answer] : calls) {
    ASSERT_TRUE(ws.send_text(message));
    Json reply = next_json(ws);
    if (answer.is_null()) {
      EXPECT_TRUE(reply.contains("ok") && reply["ok"].is_null()) << reply.dump();
    }
    else EXPECT_EQ(reply["err"], answer) << message;
  }
}

TEST(DevHost, AnswersEveryProbeWhoseIdCanBeRead) {
  RunningDevHost host("", /*with_stderr=*/true);
  ASSERT_NE(host.port, 0) << "ready line: " << host.line;
  WsClient ws;
  ASSERT_EQ(ws.connect(host.port, "/bridge?token=" + host.token, host.origin()), 101);

  const std::string invalid = "Erro do shell: mensagem inválida da página: JSON inválido: ";
  struct Probe {
    const char* what;
    std::string text;
    std::string err;  // empty: no answer, a notice on standard error
  };
  const Probe probes[] = {
      {"deep", R"({"t":"invoke","id":1,"cmd":"workspace_save","args":{"doc":)" + std::string(100000, '[') +
                   std::string(100000, ']') + "}}",
       invalid + "recursion limit exceeded"},
      {"1e400", R"({"t":"invoke","id":2,"cmd":"app_info","args":{"n":1e400}})",
       invalid + "number out of range at line 1 column 55"},
      {"trailing NUL", std::string(R"({"t":"invoke","id":3,"cmd":"app_info"})") + std::string(1, '\0') + "garbage",
       invalid + "trailing characters at line 1 column 39"},
      {"string id", R"({"t":"invoke","id":"4","cmd":"app_info"})", ""},
      {"negative id", R"({"t":"invoke","id":-4,"cmd":"app_info"})", ""},
      {"fractional id", R"({"t":"invoke","id":4.5,"cmd":"app_info"})", ""},
      {"null id", R"({"t":"invoke","id":null,"cmd":"app_info"})", ""},
      {"2^64 id", R"({"t":"invoke","id":18446744073709551616,"cmd":"app_info"})", ""},
      {"not an object", "[1]", ""},
      {"malformed", "{\"t\":", ""},
  };
  for (const auto& p : probes) ASSERT_TRUE(ws.send_text(p.text)) << p.what;
  ASSERT_TRUE(ws.send_text(R"({"t":"invoke","id":9,"cmd":"app_info"})"));
  // Answers come in order; the unanswered ones leave no gap before the last message's answer.
  for (const auto& p : probes) {
    if (p.err.empty()) continue;
    Json reply = next_json(ws);
    EXPECT_EQ(reply["err"], p.err) << p.what << ": " << reply.dump();
  }
  Json last = next_json(ws);
  EXPECT_EQ(last["id"], 9) << last.dump();
  EXPECT_EQ(last["ok"]["os"], "linux");

  size_t notices = 0;
  while (auto line = host.child.read_line(std::chrono::seconds(2)))
    if (line->rfind("skarvel: mensagem da página descartada", 0) == 0) ++notices;
  EXPECT_EQ(notices, 7u);
  EXPECT_FALSE(std::filesystem::exists(host.dir / "data/com.skarvel.app/crash.log"));

  // A frame over the limit closes the connection before it is gathered (1009: too big): no answer,
  // although its id could be read, and the next page is served.
  std::string huge = R"({"t":"invoke","id":10,"cmd":"app_info","args":")";
  huge += std::string(limits::kBridgeMessageBytes + 1 - huge.size() - 2, 'a') + "\"}";
  (void)ws.send_text(huge);  // the host may close before all of it is sent
  auto closing = ws.next(std::chrono::seconds(30));
  if (closing) {
    ASSERT_EQ(closing->opcode, 8) << closing->data.substr(0, 200);
    ASSERT_GE(closing->data.size(), 2u);
    EXPECT_EQ((uint8_t(closing->data[0]) << 8) | uint8_t(closing->data[1]), 1009);
  }
  WsClient again;
  ASSERT_EQ(again.connect(host.port, "/bridge?token=" + host.token, host.origin()), 101);
  ASSERT_TRUE(again.send_text(R"({"t":"invoke","id":11,"cmd":"app_info"})"));
  EXPECT_EQ(next_json(again)["id"], 11);
}

TEST(DevHost, OnePageConnectionAtATime) {
  RunningDevHost host;
  ASSERT_NE(host.port, 0) << "ready line: " << host.line;
  WsClient first;
  ASSERT_EQ(first.connect(host.port, "/bridge?token=" + host.token, host.origin()), 101);
  ASSERT_TRUE(first.send_text(R"({"t":"invoke","id":1,"cmd":"app_info"})"));
  EXPECT_EQ(next_json(first)["id"], 1);

  // A second page replaces the first, which is told it went away (1001).
  WsClient second;
  ASSERT_EQ(second.connect(host.port, "/bridge?token=" + host.token, host.origin()), 101);
  auto gone = first.next(std::chrono::seconds(30));
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(gone->opcode, 8);
  ASSERT_GE(gone->data.size(), 2u);
  EXPECT_EQ((uint8_t(gone->data[0]) << 8) | uint8_t(gone->data[1]), 1001);
  ASSERT_TRUE(second.send_text(R"({"t":"invoke","id":2,"cmd":"app_info"})"));
  EXPECT_EQ(next_json(second)["id"], 2);

  // Many pages one after another: each replaces the last, and the host keeps answering.
  for (int i = 0; i < 50; ++i) {
    WsClient ws;
    ASSERT_EQ(ws.connect(host.port, "/bridge?token=" + host.token, host.origin()), 101) << i;
  }
  WsClient last;
  ASSERT_EQ(last.connect(host.port, "/bridge?token=" + host.token, host.origin()), 101);
  ASSERT_TRUE(last.send_text(R"({"t":"invoke","id":3,"cmd":"app_info"})"));
  EXPECT_EQ(next_json(last)["id"], 3);
  EXPECT_FALSE(std::filesystem::exists(host.dir / "data/com.skarvel.app/crash.log"));
}

// The remote-desktop library is loaded by the first rdp_open: at the ready line neither it nor its
// module is mapped. Started from a folder without the module, rdp_open answers why it cannot load
// it, and the host goes on answering.
TEST(DevHost, LoadsTheRemoteDesktopLibraryOnlyWhenASessionOpens) {
  {
    RunningDevHost host;
    ASSERT_NE(host.port, 0) << "ready line: " << host.line;
    EXPECT_EQ(mapped(host.child.pid(), "freerdp"), std::vector<std::string>{});
    EXPECT_EQ(mapped(host.child.pid(), "skarvel-rdp"), std::vector<std::string>{});
  }

  // A hard link keeps the program's own path in the folder (the module is looked up beside it).
  TempDir alone("devhost-without-module");
  auto program = alone / "skarvel-devhost";
  std::error_code ec;
  std::filesystem::create_hard_link(binary_path("/skarvel-devhost"), program, ec);
  if (ec) std::filesystem::copy_file(binary_path("/skarvel-devhost"), program);
  RunningDevHost host("", false, program.string());
  ASSERT_NE(host.port, 0) << "ready line: " << host.line;
  WsClient ws;
  ASSERT_EQ(ws.connect(host.port, "/bridge?token=" + host.token, host.origin()), 101);
  ASSERT_TRUE(ws.send_text(
      R"({"t":"invoke","id":1,"cmd":"rdp_open","args":{"args":{"sessionId":"s1","connectionId":"c1",)"
      R"("rdp":{"host":"127.0.0.1","port":9,"username":"ana","security":"tls"},"width":800,"height":600},)"
      R"("onEvent":{"__channel":1}}})"));
  Json reply = next_json(ws);
  ASSERT_EQ(reply["id"], 1) << reply.dump();
  ASSERT_TRUE(reply.contains("err")) << reply.dump();
  std::string err = reply["err"];
  EXPECT_EQ(err.rfind("não foi possível carregar o cliente RDP: ", 0), 0u) << err;
  EXPECT_NE(err.find((alone / "skarvel-rdp.so").string()), std::string::npos) << err;
  ASSERT_TRUE(ws.send_text(R"({"t":"invoke","id":2,"cmd":"app_info"})"));
  Json after = next_json(ws);
  EXPECT_EQ(after["id"], 2) << after.dump();
  EXPECT_TRUE(after.contains("ok")) << after.dump();
}
