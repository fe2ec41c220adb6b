// Where a tunnel listens, tried through the development host with its name look-ups and binds made to
// wait by a preloaded library (nothing leaves the machine): a bind host that is a name is looked up
// before the login, so that a stop during the look-up ends the start at once and nothing connects,
// a look-up past the connection's time or failing ends it with the listening text, a stop while it
// binds after the login leaves nothing listening, and a look-up given up before a thread took it
// never runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../fixtures/sshd.hpp"
#include "busy_page.hpp"
#include "lib/json.hpp"
#include "lib/runtime.hpp"
#include "running_devhost.hpp"
#include "stalling_host.hpp"

using namespace sk;
using namespace sk::testing;

namespace {

Json local_tunnel(const std::string& id, const std::string& bind_host, uint16_t bind_port) {
  return {{"id", id}, {"name", "túnel " + id}, {"kind", "local"}, {"sshConnectionId", "c-" + id},
          {"bindHost", bind_host}, {"bindPort", bind_port}, {"destHost", "127.0.0.1"}, {"destPort", 22}};
}

Json tunnel_start(int id, const std::string& tunnel, const std::string& bind_host, uint16_t bind_port,
                  uint16_t ssh_port, int connect_seconds) {
  return invoke_message(id, "tunnel_start", {{"tunnel", local_tunnel(tunnel, bind_host, bind_port)},
                                             {"connection", ssh_connection("c-" + tunnel, ssh_port, connect_seconds)}});
}

// An SSH terminal's opening, session `session`, to `host`:22.
Json ssh_open_to(int id, const std::string& session, const std::string& host, int connect_seconds) {
  Json args = {{"sessionId", session},
               {"connection", {{"id", "c-" + session},
                               {"ssh", {{"host", host}, {"port", 22}, {"username", "root"},
                                        {"connectTimeoutSecs", connect_seconds}, {"auth", {{"method", "password"}}}}}}},
               {"tunnels", Json::array()}, {"cols", 80}, {"rows", 24}, {"secret", {{"password", "x"}}}};
  return invoke_message(id, "ssh_open", {{"args", args}, {"onEvent", {{"__channel", id}}}});
}

// SSH openings to names that never resolve, as many as the look-up pool has threads, each waiting on
// the name server for a minute.
std::vector<Json> hanging_lookups(int first_id) {
  std::vector<Json> batch;
  for (int i = 0; i < int(Runtime::kLookupThreads); ++i)
    batch.push_back(ssh_open_to(first_id + i, "sem-nome-" + std::to_string(i), "host-" + std::to_string(i) + kSilentNames, 60));
  return batch;
}

bool told_active(const BusyPage& page, const std::string& tunnel) {
  for (auto& e : page.events)
    if (e["event"] == "tunnel://status" && e["payload"]["tunnelId"] == tunnel && e["payload"]["status"] == "active")
      return true;
  return false;
}

}  // namespace

// A tunnel_start whose bind host is a name, its look-up held on the name server or waiting behind
// eight that are: a stop answers the start "conexão cancelada" before any look-up is let go; a look-up
// past the connection's time, or one that fails, fails the start with the listening text. In every
// case nothing connected to the SSH server, nothing listens, nothing is listed and no "active" came.
TEST(DevHostTunnelBind, ABindHostIsLookedUpBeforeTheLoginAndAStopEndsItAtOnce) {
  enum class Case { StoppedWhileItsLookUpHangs, StoppedWhileWaitingForALookUpThread, LookUpTimesOut, LookUpFails };
  for (Case c : {Case::StoppedWhileItsLookUpHangs, Case::StoppedWhileWaitingForALookUpThread, Case::LookUpTimesOut,
                 Case::LookUpFails}) {
    SCOPED_TRACE(int(c));
    StallingHost stalls("");
    ASSERT_NE(stalls.host.port, 0) << "ready line: " << stalls.host.line;
    BusyPage page(stalls.host);
    page.send({Json{{"t", "listen"}, {"event", "tunnel://status"}}});
    QuietPort server;
    const uint16_t bind = free_tcp_port();
    std::string bind_host = "onde-escutar" + std::string(kSilentNames);
    size_t held = 1;
    if (c == Case::StoppedWhileWaitingForALookUpThread) {
      page.send(hanging_lookups(1000));
      held = Runtime::kLookupThreads;
      ASSERT_TRUE(eventually([&] { return stalls.waits("getaddrinfo") == held; }, std::chrono::seconds(30)));
      bind_host = "localhost";
    }
    const int connect_seconds = c == Case::LookUpTimesOut ? 1 : 30;
    page.send({tunnel_start(10, "t", bind_host, bind, server.port, connect_seconds)});
    ASSERT_TRUE(eventually([&] { return stalls.waits("getaddrinfo") == held; }, std::chrono::seconds(30)));
    EXPECT_FALSE(page.until([&] { return page.answered(10); }, std::chrono::seconds(c == Case::LookUpTimesOut ? 0 : 1)))
        << page.answer(10).dump();

    const std::string listen_text = "não foi possível escutar em " + bind_host + ":" + std::to_string(bind) + ": ";
    switch (c) {
      case Case::StoppedWhileItsLookUpHangs:
      case Case::StoppedWhileWaitingForALookUpThread:
        page.send({invoke_message(11, "tunnel_stop", {{"tunnelId", "t"}})});
        EXPECT_EQ(page.answer(11)["ok"], true);
        EXPECT_EQ(page.error_of(10), "conexão cancelada");
        break;
      case Case::LookUpTimesOut:
        EXPECT_EQ(page.error_of(10), listen_text + "tempo esgotado ao resolver o nome");
        break;
      case Case::LookUpFails:
        stalls.let_go();  // the name server then answers that it cannot tell
        EXPECT_EQ(page.error_of(10).rfind(listen_text, 0), 0u) << page.error_of(10);
        EXPECT_GT(page.error_of(10).size(), listen_text.size()) << "the resolver's words are missing";
        break;
    }
    EXPECT_EQ(stalls.waits("getaddrinfo"), held) << "answered only once a look-up was let go";
    page.send({invoke_message(12, "tunnel_list_active")});
    EXPECT_EQ(page.answer(12)["ok"], Json::array());
    EXPECT_FALSE(listening(bind)) << "the start listens";
    EXPECT_FALSE(told_active(page, "t"));
    EXPECT_EQ(server.take_waiting(), 0u) << "the start connected to the SSH server";
  }
}

// A stop while the start binds its port, after its login: the start answers "conexão cancelada", the
// stop true, nothing listens or is listed, no "active" came, and the start's login ends on the server.
TEST(DevHostTunnelBind, ATunnelStoppedWhileItBindsNeverComesUp) {
  TempDir dir("devhost-stopped-bind");
  Sshd sshd(dir / "sshd", {.root_password = kAskedPassword});
  const uint16_t bind = free_tcp_port();
  StallingHost stalls("", /*armed_later=*/false, /*binds=*/bind);
  ASSERT_NE(stalls.host.port, 0) << "ready line: " << stalls.host.line;
  BusyPage page(stalls.host);
  page.send({Json{{"t", "listen"}, {"event", "tunnel://status"}},
             invoke_message(1, "vault_create", {{"password", "mestra-do-tunel"}}),
             invoke_message(2, "secret_patch", {{"id", "c-t"}, {"patch", {{"password", {{"op", "set"}, {"value", kAskedPassword}}}}}})});
  ASSERT_TRUE(page.answer(1).contains("ok")) << page.answer(1).dump();
  ASSERT_TRUE(page.answer(2).contains("ok")) << page.answer(2).dump();
  const size_t logins_before = sshd.descendants().size();

  page.send({tunnel_start(10, "t", "127.0.0.1", bind, sshd.port(), 30)});
  ASSERT_TRUE(page.until([&] { return stalls.waits("bind") == 1 || page.answered(10); }, std::chrono::seconds(30)));
  ASSERT_FALSE(page.answered(10)) << page.answer(10).dump();
  page.send({invoke_message(11, "tunnel_stop", {{"tunnelId", "t"}})});
  EXPECT_EQ(page.answer(11)["ok"], true);
  stalls.let_go();
  EXPECT_EQ(page.error_of(10), "conexão cancelada");
  page.send({invoke_message(12, "tunnel_list_active")});
  EXPECT_EQ(page.answer(12)["ok"], Json::array());
  EXPECT_FALSE(listening(bind)) << "the stopped start listens";
  EXPECT_FALSE(told_active(page, "t"));
  EXPECT_TRUE(eventually([&] { return sshd.descendants().size() <= logins_before; }, std::chrono::seconds(10)))
      << "its login stays on the server";
}

// Eight look-ups hang and take every thread of the pool; four more are given up at their deadline and
// four by a stop, all before a thread took them. Once the hang is let go, only the eight and a later
// one are ever asked of the name server.
TEST(DevHostTunnelBind, ALookUpGivenUpBeforeItsTurnNeverRuns) {
  StallingHost stalls("");
  ASSERT_NE(stalls.host.port, 0) << "ready line: " << stalls.host.line;
  BusyPage page(stalls.host);
  QuietPort server;
  page.send(hanging_lookups(1000));
  ASSERT_TRUE(eventually([&] { return stalls.waits("getaddrinfo") == Runtime::kLookupThreads; }, std::chrono::seconds(30)));

  std::vector<Json> batch;
  for (int i = 0; i < 4; ++i) {
    batch.push_back(ssh_open_to(20 + i, "prazo-" + std::to_string(i), "prazo-" + std::to_string(i) + kSilentNames, 1));
    batch.push_back(tunnel_start(30 + i, "parado-" + std::to_string(i), "parado-" + std::to_string(i) + kSilentNames,
                                 free_tcp_port(), server.port, 60));
  }
  page.send(batch);
  batch.clear();
  for (int i = 0; i < 4; ++i) batch.push_back(invoke_message(40 + i, "tunnel_stop", {{"tunnelId", "parado-" + std::to_string(i)}}));
  page.send(batch);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(page.error_of(20 + i), "tempo esgotado ao conectar em prazo-" + std::to_string(i) + kSilentNames + ":22");
    EXPECT_EQ(page.error_of(30 + i), "conexão cancelada");
  }

  stalls.let_go();
  for (int i = 0; i < int(Runtime::kLookupThreads); ++i) EXPECT_TRUE(page.answer(1000 + i).contains("err")) << i;
  // A look-up asked after the others, which the pool takes after any left in its queue.
  page.send({tunnel_start(50, "depois", "depois" + std::string(kSilentNames), free_tcp_port(), server.port, 60)});
  EXPECT_TRUE(page.answer(50).contains("err")) << page.answer(50).dump();
  EXPECT_EQ(stalls.waits("getaddrinfo"), Runtime::kLookupThreads + 1) << read_text_file(stalls.notes);
  EXPECT_EQ(server.take_waiting(), 0u);
}
