// A page owns what it opened, tried through the development host against a real sshd: when it goes,
// however it goes (its connection closed, another page taking its place), its terminals with their
// forwards, its file sessions, its local consoles, its remote desktops and its openings still under
// way end as their tabs' closes would end them, also a terminal in full flood whose output waits for the page's drawing; a
// tunnel of the tunnels manager runs on and the next page lists it.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "../fixtures/net.hpp"
#include "../fixtures/sshd.hpp"
#include "../fixtures/terminal.hpp"
#include "busy_page.hpp"
#include "lib/json.hpp"
#include "running_devhost.hpp"

using namespace sk;
using namespace sk::testing;

namespace {

size_t consoles_of(pid_t host) {
  size_t n = 0;
  for (pid_t p : process_descendants(host)) {
    std::ifstream comm("/proc/" + std::to_string(p) + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name == "sleep") ++n;
  }
  return n;
}

}  // namespace

TEST(DevHostPageGone, WhatAPageOpenedEndsWithItAndTheManagersTunnelRunsOn) {
  TempDir dir("devhost-page-gone");
  Sshd server(dir / "sshd", {.root_password = kAskedPassword});
  Sshd unknown(dir / "sshd-novo", {.root_password = kAskedPassword});
  const auto bin = fake_console_program(dir / "console");
  const char* path = std::getenv("PATH");
  for (const char* way : {"its connection closed", "another page in its place"}) {
    SCOPED_TRACE(way);
    RunningDevHost host("", false, binary_path("/skarvel-devhost"),
                        {{"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")}});
    ASSERT_NE(host.port, 0) << "ready line: " << host.line;
    const size_t logins_before = server.descendants().size();
    const size_t pending_before = unknown.descendants().size();
    std::optional<BusyPage> page(std::in_place, host);
    page->send({Json{{"t", "listen"}, {"event", "tunnel://status"}}});

    // The tunnels manager's tunnel, on a connection of its own with the vault's password.
    const uint16_t managed = free_tcp_port();
    Json tunnel = {{"id", "gerenciado"}, {"name", "do gerenciador"}, {"kind", "local"}, {"sshConnectionId", "c-t"},
                   {"bindHost", "127.0.0.1"}, {"bindPort", managed}, {"destHost", "127.0.0.1"}, {"destPort", server.port()}};
    page->send({invoke_message(1, "vault_create", {{"password", "mestra-da-pagina"}})});
    ASSERT_TRUE(page->answer(1).contains("ok")) << page->answer(1).dump();
    page->send({invoke_message(2, "secret_patch",
                               {{"id", "c-t"}, {"patch", {{"password", {{"op", "set"}, {"value", kAskedPassword}}}}}})});
    ASSERT_TRUE(page->answer(2).contains("ok")) << page->answer(2).dump();
    page->send({invoke_message(3, "tunnel_start", {{"tunnel", tunnel}, {"connection", ssh_connection("c-t", server.port())}})});
    ASSERT_TRUE(page->answer(3).contains("ok")) << page->answer(3).dump();
    ASSERT_TRUE(eventually([&] { return server.descendants().size() > logins_before; }, std::chrono::seconds(10)));
    const size_t logins_of_tunnel = server.descendants().size();

    // A terminal with a forward in full flood, paced by what the page reported drawn; a file session;
    // a local console; an opening waiting for the user at a new server's key.
    const uint16_t forward = free_tcp_port();
    page->send({ssh_open(10, "terminal", server.port(), 15, forward)});
    ASSERT_TRUE(page->answer(10).contains("ok")) << page->answer(10).dump();
    page->send({invoke_message(11, "ssh_write", {{"sessionId", "terminal"}, {"data", terminal_input("seq 1 1000000000\n")}})});
    ASSERT_TRUE(page->until([&] { return terminal_output(page->channels[10]).size() > (256u << 10); }));
    page->send({invoke_message(12, "terminal_ack", {{"sessionId", "terminal"}, {"bytes", 4096}})});
    ASSERT_TRUE(page->answer(12).contains("ok"));
    page->send({invoke_message(20, "files_connect", {{"sessionId", "arquivos"}, {"connection", sftp_connection("c-f", server.port())},
                                                     {"secret", {{"password", kAskedPassword}}}})});
    ASSERT_TRUE(page->answer(20).contains("ok")) << page->answer(20).dump();
    Json console = {{"sessionId", "console"}, {"connection", {{"id", "c-w"}, {"protocol", "wsl"}}}, {"cols", 80}, {"rows", 24}};
    page->send({invoke_message(30, "local_open", {{"args", console}, {"onEvent", {{"__channel", 30}}}})});
    ASSERT_TRUE(page->answer(30).contains("ok")) << page->answer(30).dump();
    ASSERT_TRUE(page->until([&] { return terminal_output(page->channels[30]).find("PRONTO") != std::string::npos; }));
    QuietPort desktop;
    Json rdp = {{"sessionId", "area"}, {"connectionId", "c-r"},
                {"rdp", {{"host", "127.0.0.1"}, {"port", desktop.port}, {"username", "ana"}, {"security", "tls"}}},
                {"width", 800}, {"height", 600}};
    page->send({invoke_message(35, "rdp_open", {{"args", rdp}, {"onEvent", {{"__channel", 35}}}})});
    ASSERT_TRUE(page->answer(35).contains("ok")) << page->answer(35).dump();
    ASSERT_TRUE(eventually([&] { return desktop.take_waiting() == 1; }, std::chrono::seconds(20)));
    page->accept_prompts = false;
    page->send({ssh_open(40, "pendente", unknown.port())});
    ASSERT_TRUE(page->until([&] { return !page->prompts.empty(); }));
    ASSERT_TRUE(listening(forward));
    ASSERT_EQ(consoles_of(host.child.pid()), 1u);
    ASSERT_GT(server.descendants().size(), logins_of_tunnel);
    ASSERT_GT(unknown.descendants().size(), pending_before);

    std::optional<BusyPage> next;
    if (std::string(way) == "its connection closed") {
      page.reset();
      next.emplace(host);
    } else {
      next.emplace(host);  // the first page's connection stays open, replaced
    }
    EXPECT_TRUE(eventually([&] { return server.descendants().size() <= logins_of_tunnel; }, std::chrono::seconds(10)))
        << server.descendants().size() - logins_of_tunnel << " logins of the page left on the server";
    EXPECT_TRUE(eventually([&] { return unknown.descendants().size() <= pending_before; }, std::chrono::seconds(10)))
        << "the opening at the trust prompt is still connected";
    EXPECT_TRUE(eventually([&] { return !listening(forward); }, std::chrono::seconds(10))) << "the terminal's forward listens";
    EXPECT_TRUE(eventually([&] { return consoles_of(host.child.pid()) == 0; }, std::chrono::seconds(10)))
        << "the local console's program runs on";
    EXPECT_TRUE(eventually([&] { return desktop.all_closed(); }, std::chrono::seconds(10)))
        << "the remote desktop's connection stays";

    // The next page finds none of it, and the manager's tunnel running.
    next->send({invoke_message(50, "tunnel_list_active"),
                invoke_message(51, "ssh_write", {{"sessionId", "terminal"}, {"data", terminal_input("x")}}),
                invoke_message(52, "ssh_write", {{"sessionId", "console"}, {"data", terminal_input("x")}}),
                invoke_message(53, "sftp_home", {{"sessionId", "arquivos"}})});
    EXPECT_EQ(next->answer(50)["ok"], Json::array({{{"tunnelId", "gerenciado"}, {"sessionId", nullptr}}}));
    EXPECT_EQ(next->error_of(51), "sessão não encontrada");
    EXPECT_EQ(next->error_of(52), "sessão não encontrada");
    EXPECT_EQ(next->error_of(53), "sessão não encontrada ou já encerrada");
    EXPECT_TRUE(listening(managed));
    next->send({invoke_message(54, "tunnel_stop", {{"tunnelId", "gerenciado"}})});
    EXPECT_EQ(next->answer(54)["ok"], true);
    EXPECT_TRUE(eventually([&] { return server.descendants().size() <= logins_before; }, std::chrono::seconds(10)));
  }
}
