// Openings under way, tried through the development host against real servers: a tunnel's start
// stopped at any step never comes up, and a close followed at once by an opening of the same id ends
// only the opening that came before it.
#include <gtest/gtest.h>

#include <optional>

#include "../fixtures/flood_sshd.hpp"
#include "../fixtures/net.hpp"
#include "../fixtures/sshd.hpp"
#include "../fixtures/terminal.hpp"
#include "busy_page.hpp"
#include "lib/json.hpp"
#include "running_devhost.hpp"

using namespace sk;
using namespace sk::testing;

namespace {

Json local_tunnel(const std::string& id, const std::string& connection_id, uint16_t bind_port, uint16_t dest_port) {
  return {{"id", id}, {"name", "túnel " + id}, {"kind", "local"}, {"sshConnectionId", connection_id},
          {"bindHost", "127.0.0.1"}, {"bindPort", bind_port}, {"destHost", "127.0.0.1"}, {"destPort", dest_port}};
}

// A page of a fresh host whose vault holds the root password for the connections it names.
struct VaultPage {
  RunningDevHost host;
  std::optional<BusyPage> page;
  explicit VaultPage(const std::vector<std::string>& connections) {
    if (host.port == 0) return;
    page.emplace(host);
    page->send({Json{{"t", "listen"}, {"event", "tunnel://status"}},
                invoke_message(1, "vault_create", {{"password", "mestra-das-aberturas"}})});
    EXPECT_TRUE(page->answer(1).contains("ok")) << page->answer(1).dump();
    int id = 2;
    for (const auto& c : connections) {
      page->send({invoke_message(id, "secret_patch",
                                 {{"id", c}, {"patch", {{"password", {{"op", "set"}, {"value", kAskedPassword}}}}}})});
      EXPECT_TRUE(page->answer(id).contains("ok")) << page->answer(id).dump();
      ++id;
    }
  }
  // Whether "active" was told for the tunnel.
  bool told_active(const std::string& tunnel) const {
    for (auto& e : page->events)
      if (e["event"] == "tunnel://status" && e["payload"]["tunnelId"] == tunnel && e["payload"]["status"] == "active")
        return true;
    return false;
  }
};

}  // namespace

// tunnel_stop while tunnel_start waits for its turn behind the page's long calls, connects to a
// server that never speaks, waits for the user at a new server's key (accepted after the stop), and
// waits for the server's answer to the login: the start answers "conexão cancelada", the stop true,
// no "active" is told, nothing is listed or listens, and the start's own connection is closed.
TEST(DevHostOpenings, ATunnelStoppedWhileItStartsNeverComesUp) {
  TempDir dir("devhost-stopped-start");
  enum class Step { Held, Connecting, TrustPrompt, LoggingIn };
  for (Step step : {Step::Held, Step::Connecting, Step::TrustPrompt, Step::LoggingIn}) {
    SCOPED_TRACE(int(step));
    QuietPort silent;
    std::optional<Sshd> unknown;
    std::optional<FloodSshd> stalling;
    uint16_t port = silent.port;
    if (step == Step::TrustPrompt) {
      unknown.emplace(dir / ("sshd-" + std::to_string(int(step))), Sshd::Options{.root_password = kAskedPassword});
      port = unknown->port();
    } else if (step == Step::LoggingIn) {
      stalling.emplace(dir / "stall-auth", FloodSshd::Options{.mode = "stall-auth", .password = kAskedPassword});
      port = stalling->port();
    }
    const size_t logins_before = unknown ? unknown->descendants().size() : 0;
    VaultPage v({"c-t"});
    ASSERT_TRUE(v.page);
    BusyPage& page = *v.page;
    page.accept_prompts = step != Step::TrustPrompt;
    const uint16_t bind = free_tcp_port();
    Json start = invoke_message(10, "tunnel_start", {{"tunnel", local_tunnel("t", "c-t", bind, 22)},
                                                     {"connection", ssh_connection("c-t", port, 30)}});
    if (step == Step::Held) {
      std::vector<Json> batch = stalled_openings(1000, silent.port, 30);
      batch.push_back(start);
      page.send(batch);
    } else {
      page.send({start});
    }
    switch (step) {
      case Step::Held: break;
      case Step::Connecting:
        ASSERT_TRUE(eventually([&] { return silent.take_waiting() == 1; }, std::chrono::seconds(20)));
        break;
      case Step::TrustPrompt: ASSERT_TRUE(page.until([&] { return !page.prompts.empty(); })); break;
      case Step::LoggingIn:  // the page answers the server's key prompt as it reads
        ASSERT_TRUE(page.until([&] { return stalling->wait_stalled(std::chrono::seconds(0)); }));
        break;
    }
    page.send({invoke_message(11, "tunnel_stop", {{"tunnelId", "t"}})});
    EXPECT_EQ(page.answer(11)["ok"], true);
    if (step == Step::TrustPrompt) page.accept(page.prompts.front());
    EXPECT_EQ(page.error_of(10), "conexão cancelada");
    page.send({invoke_message(12, "tunnel_list_active")});
    EXPECT_EQ(page.answer(12)["ok"], Json::array());
    EXPECT_FALSE(listening(bind)) << "the stopped start listens";
    EXPECT_FALSE(v.told_active("t"));
    if (step == Step::Connecting) {
      EXPECT_TRUE(eventually([&] { return silent.all_closed(); }, std::chrono::seconds(10))) << "its connection stays";
    }
    if (unknown) {
      EXPECT_TRUE(eventually([&] { return unknown->descendants().size() <= logins_before; }, std::chrono::seconds(10)))
          << "its connection stays on the server";
    }
  }
}

// A close and, in the same write, an opening of the same id, while an earlier opening of the id
// connects to a server that never speaks: the earlier one answers "conexão cancelada", the later one
// opens and is the id's (a size asked right after it is its terminal's, its file session answers, its
// tunnel listens). A file session connected and disconnected in one write answers "conexão
// cancelada": its opening was registered as its call came.
TEST(DevHostOpenings, ACloseThenAnOpeningOfTheSameIdEndsOnlyTheEarlierOne) {
  TempDir dir("devhost-close-then-open");
  Sshd server(dir / "sshd", {.root_password = kAskedPassword});
  QuietPort silent;
  VaultPage v({"c-t"});
  ASSERT_TRUE(v.page);
  BusyPage& page = *v.page;
  // The server's key is trusted before the cases.
  page.send({ssh_open(1, "primeira", server.port())});
  ASSERT_TRUE(page.answer(1).contains("ok")) << page.answer(1).dump();
  page.send({invoke_message(2, "ssh_close", {{"sessionId", "primeira"}})});

  SCOPED_TRACE("terminal");
  page.send({ssh_open(10, "x", silent.port, 30)});
  ASSERT_TRUE(eventually([&] { return silent.take_waiting() == 1; }, std::chrono::seconds(20)));
  page.send({invoke_message(11, "ssh_close", {{"sessionId", "x"}}), ssh_open(12, "x", server.port()),
             invoke_message(13, "ssh_resize", {{"sessionId", "x"}, {"cols", 132}, {"rows", 43}})});
  EXPECT_EQ(page.error_of(10), "conexão cancelada");
  ASSERT_TRUE(page.answer(12).contains("ok")) << page.answer(12).dump();
  page.send({invoke_message(14, "ssh_write", {{"sessionId", "x"}, {"data", terminal_input("stty size\n")}})});
  EXPECT_TRUE(page.answer(14).contains("ok")) << page.answer(14).dump();
  EXPECT_TRUE(page.until([&] { return terminal_output(page.channels[12]).find("43 132") != std::string::npos; },
                         std::chrono::seconds(20)))
      << terminal_output(page.channels[12]);
  page.send({invoke_message(15, "ssh_close", {{"sessionId", "x"}})});
  EXPECT_TRUE(page.until([&] { return page.closed(12); }, std::chrono::seconds(20)));

  SCOPED_TRACE("file session");
  page.send({invoke_message(20, "files_connect", {{"sessionId", "f"}, {"connection", sftp_connection("c-f", silent.port, 30)}})});
  ASSERT_TRUE(eventually([&] { return silent.take_waiting() == 2; }, std::chrono::seconds(20)));
  page.send({invoke_message(21, "files_disconnect", {{"sessionId", "f"}}),
             invoke_message(22, "files_connect", {{"sessionId", "f"}, {"connection", sftp_connection("c-f", server.port())},
                                                  {"secret", {{"password", kAskedPassword}}}})});
  EXPECT_EQ(page.error_of(20), "conexão cancelada");
  ASSERT_TRUE(page.answer(22).contains("ok")) << page.answer(22).dump();
  page.send({invoke_message(23, "sftp_home", {{"sessionId", "f"}})});
  EXPECT_TRUE(page.answer(23).contains("ok")) << page.answer(23).dump();
  page.send({invoke_message(24, "files_connect", {{"sessionId", "g"}, {"connection", sftp_connection("c-g", server.port())},
                                                  {"secret", {{"password", kAskedPassword}}}}),
             invoke_message(25, "files_disconnect", {{"sessionId", "g"}})});
  EXPECT_EQ(page.error_of(24), "conexão cancelada");
  page.send({invoke_message(26, "files_disconnect", {{"sessionId", "f"}}), invoke_message(27, "sftp_home", {{"sessionId", "g"}})});
  EXPECT_EQ(page.error_of(27), "sessão não encontrada ou já encerrada");

  SCOPED_TRACE("tunnel");
  const uint16_t bind = free_tcp_port();
  page.send({invoke_message(30, "tunnel_start", {{"tunnel", local_tunnel("t", "c-t", bind, server.port())},
                                                 {"connection", ssh_connection("c-t", silent.port, 30)}})});
  ASSERT_TRUE(eventually([&] { return silent.take_waiting() == 3; }, std::chrono::seconds(20)));
  page.send({invoke_message(31, "tunnel_stop", {{"tunnelId", "t"}}),
             invoke_message(32, "tunnel_start", {{"tunnel", local_tunnel("t", "c-t", bind, server.port())},
                                                 {"connection", ssh_connection("c-t", server.port())}})});
  EXPECT_EQ(page.error_of(30), "conexão cancelada");
  ASSERT_TRUE(page.answer(32).contains("ok")) << page.answer(32).dump();
  EXPECT_TRUE(listening(bind));
  EXPECT_TRUE(v.told_active("t"));
  page.send({invoke_message(33, "tunnel_stop", {{"tunnelId", "t"}})});
  EXPECT_EQ(page.answer(33)["ok"], true);
  EXPECT_TRUE(eventually([&] { return silent.all_closed(); }, std::chrono::seconds(10)));
}
