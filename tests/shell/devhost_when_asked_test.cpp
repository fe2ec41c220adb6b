// What the page asks for takes effect when asked, however busy the page is, tried through the
// development host against real servers: a tab closed during its opening never comes alive (nothing
// logs in, no forward of it listens), a size asked during the opening is the terminal's, and the
// commands that end, stop, lock or save are answered while the page's long calls all still wait, also
// a save sent as the page goes.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "../fixtures/ftp_servers.hpp"
#include "../fixtures/net.hpp"
#include "../fixtures/sshd.hpp"
#include "../fixtures/terminal.hpp"
#include "busy_page.hpp"
#include "lib/json.hpp"
#include "lib/limits.hpp"
#include "tests/support/proc_status.hpp"
#include "busy_page.hpp"
#include "running_devhost.hpp"

using namespace sk;
using namespace sk::testing;


// ssh_open of a session with a forward and its ssh_close in the same write, eight times, with nothing
// else running and behind the page's long calls all waiting on a silent server: every open answers
// "conexão cancelada", nothing of it stays (no session takes keys, no forward is listed or listens, no
// login stays on the server, no descriptor is left), and behind the busy page it answers at once.
TEST(DevHostWhenAsked, ATabClosedDuringItsOpeningNeverComesAlive) {
  TempDir dir("devhost-closed-opening");
  Sshd server(dir / "sshd", {.root_password = kAskedPassword});
  QuietPort silent;
  const size_t logins_before = server.descendants().size();
  for (bool busy : {false, true}) {
    SCOPED_TRACE(busy ? "behind stalled openings" : "nothing else running");
    RunningDevHost host;
    ASSERT_NE(host.port, 0) << "ready line: " << host.line;
    BusyPage page(host);
    // What a first session starts once (the runtime's own threads and descriptors, the trusted key)
    // is there before anything is counted.
    page.send({ssh_open(900, "primeira", server.port())});
    ASSERT_TRUE(page.answer(900).contains("ok")) << page.answer(900).dump();
    page.send({invoke_message(901, "ssh_close", {{"sessionId", "primeira"}})});
    ASSERT_TRUE(page.until([&] {
      for (auto& m : page.channels[900])
        if (m["type"] == "closed") return true;
      return false;
    }));
    ASSERT_TRUE(eventually([&] { return server.descendants().size() <= logins_before; }, std::chrono::seconds(10)));
    size_t descriptors_before = open_descriptors(host.child.pid());
    const int first_stalled = 5000;
    if (busy) page.send(stalled_openings(first_stalled, silent.port, 30));
    for (int round = 0; round < 1; ++round) {
      const int base = round * 1000 + 1;
      std::vector<Json> batch;
      std::vector<uint16_t> forwards;
      for (int i = 0; i < 8; ++i) {
        forwards.push_back(free_tcp_port());
        std::string session = "fechada-" + std::to_string(base + i);
        batch.push_back(ssh_open(base + i, session, server.port(), 15, forwards.back()));
        batch.push_back(invoke_message(base + 100 + i, "ssh_close", {{"sessionId", session}}));
      }
      page.send(batch);
      for (int i = 0; i < 8; ++i) EXPECT_EQ(page.error_of(base + i), "conexão cancelada") << "open " << base + i;
      for (auto& [id, reply] : page.replies)
        EXPECT_FALSE(id >= first_stalled && id < first_stalled + 100) << "a stalled opening ended first: " << reply.dump();

      std::vector<Json> checks;
      for (int i = 0; i < 8; ++i)
        checks.push_back(invoke_message(base + 200 + i, "ssh_write",
                                {{"sessionId", "fechada-" + std::to_string(base + i)}, {"data", terminal_input("x")}}));
      checks.push_back(invoke_message(base + 300, "tunnel_list_active"));
      page.send(checks);
      for (int i = 0; i < 8; ++i) EXPECT_EQ(page.error_of(base + 200 + i), "sessão não encontrada");
      EXPECT_EQ(page.answer(base + 300)["ok"], Json::array()) << "a forward of a closed tab is listed";
      // Given time to come alive, nothing does.
      std::this_thread::sleep_for(std::chrono::seconds(2));
      for (uint16_t p : forwards) EXPECT_FALSE(listening(p)) << "a closed tab's forward listens on " << p;
      EXPECT_TRUE(eventually([&] { return server.descendants().size() <= logins_before; }, std::chrono::seconds(10)))
          << "logins left on the server: " << server.descendants().size() - logins_before;
    }
    if (!busy) {
      EXPECT_TRUE(eventually([&] { return open_descriptors(host.child.pid()) <= descriptors_before; },
                             std::chrono::seconds(10)))
          << open_descriptors(host.child.pid()) << " descriptors, " << descriptors_before << " before: "
          << descriptor_targets(host.child.pid());
    }
  }
}

// A size asked while the opening waits for its turn behind the page's long calls, and while it waits
// for the user at the server-key prompt: the shell sees that size from its start.
TEST(DevHostWhenAsked, ASizeAskedDuringTheOpeningIsTheTerminals) {
  TempDir dir("devhost-opening-size");
  Sshd server(dir / "sshd", {.root_password = kAskedPassword});
  QuietPort silent;
  for (bool at_prompt : {false, true}) {
    SCOPED_TRACE(at_prompt ? "at the server-key prompt" : "waiting for its turn");
    RunningDevHost host;
    ASSERT_NE(host.port, 0) << "ready line: " << host.line;
    BusyPage page(host);
    if (at_prompt) {
      page.accept_prompts = false;
      page.send({ssh_open(1, "medida", server.port())});
      ASSERT_TRUE(page.until([&] { return !page.prompts.empty(); }));
      page.send({invoke_message(2, "ssh_resize", {{"sessionId", "medida"}, {"cols", 132}, {"rows", 43}})});
      ASSERT_TRUE(page.answer(2).contains("ok"));
      page.accept_prompts = true;
      page.accept(page.prompts.front());
    } else {
      std::vector<Json> batch = stalled_openings(1000, silent.port, 3);
      batch.push_back(ssh_open(1, "medida", server.port()));
      batch.push_back(invoke_message(2, "ssh_resize", {{"sessionId", "medida"}, {"cols", 132}, {"rows", 43}}));
      page.send(batch);
      ASSERT_TRUE(page.answer(2).contains("ok"));
      EXPECT_FALSE(page.answered(1)) << "the open did not wait for its turn";
    }
    Json opened = page.answer(1, std::chrono::seconds(90));
    ASSERT_TRUE(opened.contains("ok")) << opened.dump();
    page.send({invoke_message(3, "ssh_write", {{"sessionId", "medida"}, {"data", terminal_input("stty size\n")}})});
    EXPECT_TRUE(page.until([&] { return terminal_output(page.channels[1]).find("43 132") != std::string::npos; },
                           std::chrono::seconds(20)))
        << terminal_output(page.channels[1]);
  }
}

// Downloads more than the page's long calls from an FTP server that stalls them, and a forward
// running: vault_lock, tunnel_stop, workspace_save and files_disconnect of the downloads' session are
// answered before any download ends, and each takes effect (the vault locked, the forward no longer
// listening, the workspace written, every download ended, those that still waited at once).
TEST(DevHostWhenAsked, EndingLockingAndSavingDoNotWaitBehindLongCalls) {
  TempDir dir("devhost-busy-ends");
  Sshd sshd(dir / "sshd", {.root_password = kAskedPassword});
  OddFtpd ftp(OddFtpdOptions().with_modes({"retr-stall"}));
  write_text(ftp.root() / "lento.bin", std::string(16u << 20, 'l'));
  RunningDevHost host;
  ASSERT_NE(host.port, 0) << "ready line: " << host.line;
  BusyPage page(host);

  const uint16_t forward = free_tcp_port();
  Json tunnel = {{"id", "t1"}, {"name", "encaminhamento"}, {"kind", "local"}, {"sshConnectionId", "c-t"},
                 {"bindHost", "127.0.0.1"}, {"bindPort", forward}, {"destHost", "127.0.0.1"}, {"destPort", sshd.port()}};
  Json ftp_connection = {{"id", "ftp"}, {"protocol", "ftp"},
                         {"ftp", {{"host", "127.0.0.1"}, {"port", ftp.port()}, {"username", ""}, {"security", "none"},
                                  {"passive", true}, {"connectTimeoutSecs", 15}}}};
  page.send({invoke_message(1, "vault_create", {{"password", "mestra-quando-pedido"}})});
  ASSERT_TRUE(page.answer(1).contains("ok")) << page.answer(1).dump();
  page.send({invoke_message(2, "secret_patch",
                    {{"id", "c-t"}, {"patch", {{"password", {{"op", "set"}, {"value", kAskedPassword}}}}}})});
  ASSERT_TRUE(page.answer(2).contains("ok")) << page.answer(2).dump();
  page.send({invoke_message(3, "tunnel_start", {{"tunnel", tunnel}, {"connection", ssh_connection("c-t", sshd.port())}}),
             invoke_message(4, "files_connect", {{"sessionId", "arquivos"}, {"connection", ftp_connection}})});
  for (int id : {3, 4}) ASSERT_TRUE(page.answer(id).contains("ok")) << page.answer(id).dump();
  ASSERT_TRUE(listening(forward));

  const int downloads = int(limits::kBridgeCallsInFlight) + 8;
  std::vector<Json> batch;
  for (int i = 0; i < downloads; ++i)
    batch.push_back(invoke_message(1000 + i, "sftp_download",
                           {{"sessionId", "arquivos"}, {"remote", "/lento.bin"},
                            {"local", (host.dir / ("baixado-" + std::to_string(i))).string()},
                            {"onProgress", {{"__channel", 1000 + i}}}}));
  page.send(batch);
  ASSERT_TRUE(eventually([&] { return ftp.commands().find("RETR ") != std::string::npos; }, std::chrono::seconds(20)));

  Json doc = {{"version", 1}, {"settings", {{"notes", "salvo enquanto tudo espera"}}}, {"projects", Json::array()}};
  page.send({invoke_message(10, "vault_lock"), invoke_message(11, "tunnel_stop", {{"tunnelId", "t1"}}),
             invoke_message(12, "workspace_save", {{"workspace", doc}}), invoke_message(13, "vault_status")});
  for (int id : {10, 11, 12, 13}) EXPECT_TRUE(page.answer(id, std::chrono::seconds(20)).contains("ok")) << id;
  for (int id = 1000; id < 1000 + downloads; ++id) EXPECT_FALSE(page.answered(id)) << "download " << id << " ended first";
  EXPECT_EQ(page.answer(13)["ok"]["unlocked"], false);
  EXPECT_TRUE(eventually([&] { return !listening(forward); }, std::chrono::seconds(10)));
  std::ifstream saved(host.dir / "data" / "com.skarvel.app" / "workspace.json");
  std::string text((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("salvo enquanto tudo espera"), std::string::npos);

  page.send({invoke_message(14, "files_disconnect", {{"sessionId", "arquivos"}})});
  EXPECT_TRUE(page.answer(14, std::chrono::seconds(20)).contains("ok"));
  // The downloads that still waited for their turn end at once with the disconnect's answer or
  // before it; the running ones end with the session.
  ASSERT_TRUE(page.until([&] {
    for (int id = 1000; id < 1000 + downloads; ++id)
      if (!page.answered(id)) return false;
    return true;
  }, std::chrono::seconds(30)));
  std::set<std::string> texts;
  for (int id = 1000; id < 1000 + downloads; ++id) texts.insert(page.error_of(id));
  EXPECT_EQ(texts, (std::set<std::string>{"FTP: a sessão foi encerrada", "sessão não encontrada ou já encerrada"}));
}

// A save sent behind the page's long calls, with the page gone right after it: it is written.
TEST(DevHostWhenAsked, ASaveSentAsThePageGoesIsWritten) {
  QuietPort silent;
  RunningDevHost host;
  ASSERT_NE(host.port, 0) << "ready line: " << host.line;
  {
    BusyPage page(host);
    std::vector<Json> batch = stalled_openings(1000, silent.port, 30);
    for (int i = 0; i < 8; ++i) batch.push_back(ssh_open(2000 + i, "mais-" + std::to_string(i), silent.port, 30));
    Json doc = {{"version", 1}, {"settings", {{"notes", "salvo ao fechar"}}}, {"projects", Json::array()}};
    batch.push_back(invoke_message(1, "workspace_save", {{"workspace", doc}}));
    page.send(batch);
    page.ws.reset();  // the window closes
  }
  auto file = host.dir / "data" / "com.skarvel.app" / "workspace.json";
  EXPECT_TRUE(eventually([&] {
    std::ifstream f(file);
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    return text.find("salvo ao fechar") != std::string::npos;
  }, std::chrono::seconds(10)));
}
