// The tunnels of an SSH terminal session: started by ssh_open on the session's connection, carrying
// many clients while the terminal keeps working, and stopped (only they) when the session ends.
#include <future>

#include "lib/mailbox.hpp"
#include "ssh/terminal.hpp"
#include "tests/tunnel/tunnel_fixture.hpp"
#include "tests/support/command_checks.hpp"
#include "tests/support/openings_left.hpp"

using namespace sk;
using namespace sk::testing;

TEST_F(SshTest, TerminalSessionCarriesItsTunnelsAndStopsOnlyThemAtItsEnd) {
  auto& world = TunnelWorld::get();
  // A tunnel on a connection of its own, which the session's end must leave alone.
  uint16_t own_port = start_on_free_port([&](uint16_t port) {
    tunnel_started(sh().invoke("tunnel_start", {{"tunnel", tunnel_json("own", "dynamic", port, "c-own")},
                                                {"connection", world.connection("c-own")}}));
  });

  uint16_t busy = 0;
  int holder = hold_a_port(&busy);

  uint16_t socks = free_tcp_port();
  std::string id = "sess-tunnels";
  uint32_t k = next_channel();
  Json tunnels = Json::array({tunnel_json("s-busy", "local", busy, "c-sess", {{"127.0.0.1", world.http4()}}),
                              tunnel_json("s-socks", "dynamic", socks, "c-sess")});
  Json args{{"sessionId", id}, {"connection", world.connection("c-sess")}, {"tunnels", tunnels}, {"cols", 80}, {"rows", 24}};
  auto opened = sh().invoke("ssh_open", {{"args", args}, {"onEvent", {{"__channel", k}}}});
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, Json(nullptr));
  ::close(holder);
  EXPECT_EQ(statuses(sh(), "s-busy"),
            std::vector<Json>{status_json("s-busy", "error",
                                          "não foi possível escutar em 127.0.0.1:" + std::to_string(busy) +
                                              ": Address already in use",
                                          id)});
  EXPECT_EQ(statuses(sh(), "s-socks"), std::vector<Json>{status_json("s-socks", "active", nullptr, id)});
  bool listed = false;
  Json active = *sh().invoke("tunnel_list_active");
  for (const auto& e : active)
    if (e["tunnelId"] == "s-socks") listed = e["sessionId"] == id;
  EXPECT_TRUE(listed);

  // Twenty clients at once on the session's connection while the terminal streams and still echoes.
  auto ch = sh().channel(k);
  ASSERT_TRUE(succeeded(sh().invoke("ssh_write", write_args(id, "seq 1 300000 | tail -n 1; echo INICIO$((1+1))\n"))));
  std::vector<std::string> shas(20);
  std::vector<std::thread> clients;
  std::string url = "http://127.0.0.1:" + std::to_string(world.http4()) + "/big";
  for (size_t i = 0; i < shas.size(); ++i)
    clients.emplace_back([&, i] { shas[i] = fetch_sha(url, "--socks5 127.0.0.1:" + std::to_string(socks)); });
  ASSERT_TRUE(succeeded(sh().invoke("ssh_write", write_args(id, "echo ECO$((40+2))\n"))));
  EXPECT_TRUE(ch->wait_for([](const auto& m) { return output_of(m).find("ECO42\r\n") != std::string::npos; }));
  for (auto& c : clients) c.join();
  for (const auto& s : shas) EXPECT_EQ(s, world.body_sha());
  EXPECT_NE(output_of(ch->messages()).find("300000"), std::string::npos);

  ASSERT_TRUE(succeeded(sh().invoke("ssh_close", {{"sessionId", id}})));
  ASSERT_TRUE(ch->wait_for(has_closed));
  EXPECT_EQ(statuses(sh(), "s-socks").back(), status_json("s-socks", "stopped", nullptr, id));
  EXPECT_TRUE(port_closes(socks));
  EXPECT_EQ(statuses(sh(), "own").size(), 1u);
  EXPECT_EQ(fetch_sha(url, "--socks5 127.0.0.1:" + std::to_string(own_port)), world.body_sha());
  EXPECT_EQ(*sh().invoke("tunnel_stop", {{"tunnelId", "own"}}), Json(true));
  for (int i = 0; i < 100 && !world.sshd().descendants().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// A close while ssh_open starts the session's forwards (the first one already listening): the opening
// answers "conexão cancelada", its forward stops, nothing of it is registered or logged in, and no
// opening is left in any registry.
TEST_F(SshTest, ACloseWhileTheForwardsStartCancelsTheOpening) {
  auto& world = TunnelWorld::get();
  auto& hooks = session_hooks();
  const auto start = hooks.start_tunnels;
  // The forwards start, then wait for the test's word: the close comes in between.
  std::promise<void> started;
  auto go = std::make_shared<Wakeup>();
  auto released = std::make_shared<std::atomic<bool>>(false);
  hooks.start_tunnels = [&, go, released](std::vector<Tunnel> tunnels, std::shared_ptr<SshClient> client,
                                          std::string session_id) -> Task<void> {
    co_await start(std::move(tunnels), std::move(client), std::move(session_id));
    started.set_value();
    while (!*released) co_await go->wait();
  };
  struct Restore {
    SessionHooks& hooks;
    std::function<Task<void>(std::vector<Tunnel>, std::shared_ptr<SshClient>, std::string)> start;
    ~Restore() { hooks.start_tunnels = start; }
  } restore{hooks, start};

  const size_t logins_before = world.sshd().descendants().size();
  uint16_t forward = free_tcp_port();
  std::string id = "fecha-nos-encaminhamentos";
  uint32_t k = next_channel();
  Json tunnels = Json::array({tunnel_json("f-start", "local", forward, "c-sess", {{"127.0.0.1", world.http4()}})});
  Json args{{"sessionId", id}, {"connection", world.connection("c-sess")}, {"tunnels", tunnels}, {"cols", 80}, {"rows", 24}};
  auto opened = std::async(std::launch::async, [&] { return sh().invoke("ssh_open", {{"args", args}, {"onEvent", {{"__channel", k}}}}); });
  ASSERT_EQ(started.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  ASSERT_TRUE(port_open(forward));
  ASSERT_TRUE(succeeded(sh().invoke("ssh_close", {{"sessionId", id}})));
  *released = true;
  go->ring();
  auto r = opened.get();
  ASSERT_TRUE(failed(r));
  EXPECT_EQ(r.error(), "conexão cancelada");
  EXPECT_TRUE(port_closes(forward)) << "the cancelled opening's forward listens";
  EXPECT_TRUE(eventually([&] { return world.sshd().descendants().size() <= logins_before; }, std::chrono::seconds(10)));
  EXPECT_TRUE(eventually([&] { return !sh().invoke("ssh_write", write_args(id, "x")); }));
  EXPECT_TRUE(eventually([] { return app_state().terminal_sessions.empty(); }));
  EXPECT_TRUE(openings_end()) << openings_left();
}

// A terminal closed while what was typed into it still waits to be written (its shell reads nothing
// until a file exists), and its id opened again at once with another forward, which is listening
// before the earlier session ends: the earlier session's end stops its own forward only, and the
// later one listens on until its own session ends.
TEST_F(SshTest, ASessionsEndStopsOnlyItsOwnForwardsWhenItsIdWasOpenedAgain) {
  auto& world = TunnelWorld::get();
  const std::string id = "reaberta";
  const fs::path gate = test_root() / "reaberta-gate";
  fs::remove(gate);
  auto open = [&](const std::string& forward, uint16_t port, uint32_t k) {
    Json tunnels = Json::array({tunnel_json(forward, "local", port, "c-reaberta", {{"127.0.0.1", world.http4()}})});
    Json args{{"sessionId", id}, {"connection", world.connection("c-reaberta")}, {"tunnels", tunnels},
              {"cols", 80}, {"rows", 24}};
    return sh().invoke("ssh_open", {{"args", args}, {"onEvent", {{"__channel", k}}}});
  };
  const uint32_t k1 = next_channel(), k2 = next_channel();
  const uint16_t first = free_tcp_port();
  ASSERT_TRUE(succeeded(open("r-1", first, k1)));
  auto ch1 = sh().channel(k1);
  ASSERT_TRUE(succeeded(sh().invoke(
      "ssh_write", write_args(id, "while [ ! -e " + gate.string() + " ]; do sleep 0.05; done; echo PORTAO$((1+1)); cat >/dev/null\n"))));
  // More than the terminal's input, the server's buffers and the channel's window take: the write
  // waits, and the close behind it.
  std::string typed;
  for (size_t i = 0; i < (4u << 20) / 8; ++i) typed += "xxxxxxx\n";
  ASSERT_TRUE(succeeded(sh().invoke("ssh_write", write_args(id, typed))));
  ASSERT_TRUE(succeeded(sh().invoke("ssh_close", {{"sessionId", id}})));
  const uint16_t second = free_tcp_port();
  ASSERT_TRUE(succeeded(open("r-2", second, k2)));
  ASSERT_EQ(statuses(sh(), "r-2"), std::vector<Json>{status_json("r-2", "active", nullptr, id)});
  EXPECT_FALSE(has_closed(ch1->messages())) << "the earlier session ended before the later forward listened";

  write_text(gate, "");
  ASSERT_TRUE(ch1->wait_for(has_closed, std::chrono::seconds(60)));
  EXPECT_TRUE(port_closes(first));
  EXPECT_EQ(statuses(sh(), "r-1").back(), status_json("r-1", "stopped", nullptr, id));
  EXPECT_EQ(statuses(sh(), "r-2").size(), 1u) << statuses(sh(), "r-2").back().dump();
  EXPECT_EQ(fetch_sha("http://127.0.0.1:" + std::to_string(second) + "/big"), world.body_sha())
      << "the later session's forward was stopped by the earlier one's end";
  ASSERT_TRUE(succeeded(sh().invoke("ssh_close", {{"sessionId", id}})));
  ASSERT_TRUE(sh().channel(k2)->wait_for(has_closed));
  EXPECT_TRUE(port_closes(second));
  EXPECT_TRUE(openings_end()) << openings_left();
}
