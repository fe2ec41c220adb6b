// Tunnels against a real OpenSSH server: traffic through local and SOCKS5 forwards, the status
// events, refusals, a cut SSH connection, and the tunnels of a terminal session.
#include "tests/tunnel/tunnel_fixture.hpp"
#include "tests/support/command_checks.hpp"
#include "tests/support/openings_left.hpp"

using namespace sk;
using namespace sk::testing;

namespace {

class TunnelTest : public SshTest {
 protected:
  // Connections that a stop disconnects in the background are gone before the next test (and before
  // the process exits under a connection thread).
  void TearDown() override {
    for (int i = 0; i < 100 && !world().sshd().descendants().empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  TunnelWorld& world() { return TunnelWorld::get(); }
  CmdResult start(const Json& tunnel, const Json& connection) {
    return sh().invoke("tunnel_start", {{"tunnel", tunnel}, {"connection", connection}});
  }
  CmdResult stop(const std::string& id) { return sh().invoke("tunnel_stop", {{"tunnelId", id}}); }
  Json list() { return *sh().invoke("tunnel_list_active"); }
  bool listed(const std::string& id, Json session = nullptr) {
    for (const auto& e : list())
      if (e["tunnelId"] == id) return e["sessionId"] == session && e.size() == 2;
    return false;
  }
  std::string server_log_after(size_t from) { return world().sshd().log().substr(from); }
};

// What a client of the pattern server read to its end: how much, and where the first byte out of
// order was (UINT64_MAX: none).
struct PatternRead {
  uint64_t got = 0, wrong_at = UINT64_MAX;
};

PatternRead read_pattern(int fd) {
  PatternRead r;
  std::vector<uint8_t> buf(1 << 16);
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n && r.wrong_at == UINT64_MAX; ++i)
      if (buf[size_t(i)] != pattern_byte(r.got + uint64_t(i))) r.wrong_at = r.got + uint64_t(i);
    r.got += uint64_t(n);
  }
  return r;
}

}  // namespace

TEST_F(TunnelTest, LocalAndDynamicForwardsCarryTheBodyAndNameTheOriginator) {
  auto conn = world().connection("c-traffic");
  std::string big4 = "http://127.0.0.1:" + std::to_string(world().http4()) + "/big";
  uint16_t local = start_on_free_port([&](uint16_t port) {
    tunnel_started(start(tunnel_json("local", "local", port, "c-traffic", {{"127.0.0.1", world().http4()}}), conn));
  });
  uint16_t socks = start_on_free_port([&](uint16_t port) { tunnel_started(start(tunnel_json("socks", "dynamic", port, "c-traffic"), conn)); });
  uint16_t local6 = start_on_free_port([&](uint16_t port) {
    Json on_v6 = tunnel_json("local6", "local", port, "c-traffic", {{"::1", world().http6()}});
    on_v6["bindHost"] = "::1";
    tunnel_started(start(on_v6, conn));
  });
  for (const char* id : {"local", "socks", "local6"}) {
    EXPECT_EQ(statuses(sh(), id), std::vector<Json>{status_json(id, "active", nullptr, nullptr)});
    EXPECT_TRUE(listed(id));
  }

  size_t log_from = world().sshd().log().size();
  std::string proxy = "127.0.0.1:" + std::to_string(socks);
  EXPECT_EQ(fetch_sha("http://127.0.0.1:" + std::to_string(local) + "/big"), world().body_sha());
  EXPECT_EQ(fetch_sha(big4, "--socks5 " + proxy), world().body_sha());
  EXPECT_EQ(fetch_sha("http://localhost:" + std::to_string(world().http4()) + "/big", "--socks5-hostname " + proxy),
            world().body_sha());
  EXPECT_EQ(fetch_sha("http://[::1]:" + std::to_string(world().http6()) + "/big", "--socks5 " + proxy),
            world().body_sha());
  EXPECT_EQ(fetch_sha("http://[::1]:" + std::to_string(local6) + "/big"), world().body_sha());

  // The server names each originator and target as we sent them.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::string log = server_log_after(log_from);
  std::string h4 = std::to_string(world().http4()), h6 = std::to_string(world().http6());
  EXPECT_NE(log.find("originator 127.0.0.1 port "), std::string::npos) << log;
  EXPECT_NE(log.find("target 127.0.0.1 port " + h4), std::string::npos) << log;
  EXPECT_NE(log.find("target localhost port " + h4), std::string::npos) << log;
  EXPECT_NE(log.find("originator ::1 port "), std::string::npos) << log;
  EXPECT_NE(log.find("target ::1 port " + h6), std::string::npos) << log;

  for (const char* id : {"local", "socks", "local6"}) {
    EXPECT_EQ(*stop(id), Json(true));
    EXPECT_EQ(statuses(sh(), id).back(), status_json(id, "stopped", nullptr, nullptr));
    EXPECT_EQ(*stop(id), Json(false));
    EXPECT_EQ(statuses(sh(), id).size(), 2u);
    EXPECT_FALSE(listed(id));
  }
  EXPECT_TRUE(port_closes(local));
  EXPECT_TRUE(port_closes(socks));
}

TEST_F(TunnelTest, StartRefusalsLeaveNothingRunning) {
  auto conn = world().connection("c-refuse");
  start_on_free_port([&](uint16_t port) { tunnel_started(start(tunnel_json("running", "dynamic", port, "c-refuse"), conn)); });
  // A port someone else holds.
  uint16_t busy = 0;
  int holder = hold_a_port(&busy);

  Json no_dest = tunnel_json("no-dest", "local", free_tcp_port(), "c-refuse", {{"", 80}});
  Json no_port = tunnel_json("no-port", "local", free_tcp_port(), "c-refuse");
  no_port["destHost"] = "127.0.0.1";
  Json bad_host = tunnel_json("bad-host", "dynamic", free_tcp_port(), "c-refuse");
  bad_host["bindHost"] = "nao-existe.invalid";
  struct Case {
    const char* what;
    Json tunnel;
    Json connection;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"connection of another record", tunnel_json("other", "dynamic", free_tcp_port(), "c-outra"), conn,
       "a conexão informada não corresponde ao túnel"},
      {"same id, named by the new record, whatever its kind", tunnel_json("running", "remote", free_tcp_port(), "c-refuse"),
       conn, "o túnel \"Túnel running\" já está ativo"},
      {"remote", tunnel_json("remote", "remote", free_tcp_port(), "c-refuse"), conn, "túnel remoto (-R) ainda não é suportado"},
      {"empty destination", no_dest, conn, "destino não informado"},
      {"no destination port", no_port, conn, "porta de destino não informada"},
      {"port in use", tunnel_json("busy", "local", busy, "c-refuse", {{"127.0.0.1", 80}}), conn,
       "não foi possível escutar em 127.0.0.1:" + std::to_string(busy) + ": Address already in use"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    size_t events_before = sh().events().size();
    auto r = start(c.tunnel, c.connection);
    ASSERT_TRUE(failed(r));
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(sh().events().size(), events_before);
    EXPECT_TRUE(openings_end()) << openings_left();
  }
  auto unresolved = start(bad_host, conn);
  ASSERT_TRUE(failed(unresolved));
  EXPECT_EQ(unresolved.error().rfind("não foi possível escutar em nao-existe.invalid:", 0), 0u) << unresolved.error();
  ::close(holder);

  // A destination of one space and port 0 are accepted; a dynamic tunnel ignores its destination.
  Json spaced = tunnel_json("spaced", "local", 0, "c-refuse", {{" ", 0}});
  ASSERT_TRUE(succeeded(start(spaced, conn)));
  start_on_free_port([&](uint16_t port) {
    tunnel_started(start(tunnel_json("socks-dest", "dynamic", port, "c-refuse", {{"", 1}}), conn));
  });
  Json ids = Json::array();
  for (const auto& e : list()) ids.push_back(e["tunnelId"]);
  EXPECT_EQ(ids.size(), 3u) << ids;
  for (const char* id : {"running", "spaced", "socks-dest"}) EXPECT_TRUE(*stop(id) == Json(true)) << id;
  EXPECT_TRUE(list().empty());
  EXPECT_TRUE(openings_end()) << openings_left();
}

TEST_F(TunnelTest, RefusedDestinationClosesTheClientAndSocksSaysUnreachable) {
  auto conn = world().connection("c-denied");
  uint16_t local = start_on_free_port([&](uint16_t port) {
    tunnel_started(start(tunnel_json("denied", "local", port, "c-denied", {{"127.0.0.1", world().refused_port()}}), conn));
  });
  uint16_t socks = start_on_free_port([&](uint16_t port) { tunnel_started(start(tunnel_json("denied-socks", "dynamic", port, "c-denied"), conn)); });

  int fd = dial(local);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(read_all(fd), "");
  ::close(fd);

  fd = dial(socks);
  ASSERT_GE(fd, 0);
  uint16_t p = world().refused_port();
  uint8_t req[] = {0x05, 0x01, 0x00, 0x05, 0x01, 0x00, 0x01, 127, 0, 0, 1, uint8_t(p >> 8), uint8_t(p)};
  ::send(fd, req, sizeof req, MSG_NOSIGNAL);
  std::string got = read_all(fd);
  EXPECT_EQ(got, std::string("\x05\x00\x05\x04\x00\x01\x00\x00\x00\x00\x00\x00", 12));
  ::close(fd);

  // The tunnels are untouched by their failed clients.
  EXPECT_EQ(fetch_sha("http://127.0.0.1:" + std::to_string(world().http4()) + "/big",
                      "--socks5 127.0.0.1:" + std::to_string(socks)),
            world().body_sha());
  EXPECT_EQ(*stop("denied"), Json(true));
  EXPECT_EQ(*stop("denied-socks"), Json(true));
}

TEST_F(TunnelTest, HalfCloseIsCarriedAndStopCutsConnectedClients) {
  auto conn = world().connection("c-half");
  uint16_t local = start_on_free_port([&](uint16_t port) {
    tunnel_started(start(tunnel_json("half", "local", port, "c-half", {{"127.0.0.1", world().counter()}}), conn));
  });

  // The client ends its sending side and still gets the answer that follows it.
  int fd = dial(local);
  ASSERT_GE(fd, 0);
  std::string payload(100000, 'x');
  ASSERT_EQ(::send(fd, payload.data(), payload.size(), MSG_NOSIGNAL), ssize_t(payload.size()));
  ::shutdown(fd, SHUT_WR);
  EXPECT_EQ(read_all(fd), "recebi 100000");
  ::close(fd);

  // A client that resets does not disturb another one of the same tunnel.
  int reset = dial(local), kept = dial(local);
  ASSERT_GE(reset, 0);
  ASSERT_GE(kept, 0);
  linger hard{1, 0};
  ::setsockopt(reset, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::send(reset, "abc", 3, MSG_NOSIGNAL);
  ::close(reset);
  ::send(kept, "abcd", 4, MSG_NOSIGNAL);
  ::shutdown(kept, SHUT_WR);
  EXPECT_EQ(read_all(kept), "recebi 4");
  ::close(kept);

  // A client still waiting (the destination waits for its end of data) is cut by the stop.
  int waiting = dial(local);
  ASSERT_GE(waiting, 0);
  ::send(waiting, "ab", 2, MSG_NOSIGNAL);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(*stop("half"), Json(true));
  EXPECT_EQ(read_all(waiting), "");
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  ::close(waiting);
  EXPECT_TRUE(port_closes(local));
}

TEST_F(TunnelTest, CutSshConnectionEndsTheTunnelWithAnError) {
  Sshd::Options o;
  o.extra_config = "AllowTcpForwarding yes\n";
  Sshd own(test_root() / "cut", o);
  own.authorize(world().key().string() + ".pub");
  Json conn = sk::testing::connection(own.port(), key_auth(world().key()));
  conn["id"] = "c-cut";
  uint16_t port = start_on_free_port([&](uint16_t port) { tunnel_started(start(tunnel_json("cut", "dynamic", port, "c-cut"), conn)); });
  ASSERT_TRUE(wait_status(sh(), "cut", 1));
  // The connection's server processes die at once (a terminating server may leave them running).
  for (pid_t c : own.descendants()) ::kill(c, SIGKILL);
  own.stop();
  auto cut_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_status(sh(), "cut", 2, std::chrono::seconds(8)))
      << run_output("ss -tnp | grep " + std::to_string(own.port())) << own.log();
  EXPECT_LT(std::chrono::steady_clock::now() - cut_at, std::chrono::seconds(6));
  EXPECT_EQ(statuses(sh(), "cut").back(), status_json("cut", "error", "conexão SSH encerrada", nullptr));
  EXPECT_EQ(*stop("cut"), Json(false));
  EXPECT_FALSE(listed("cut"));
  EXPECT_TRUE(port_closes(port));
}

TEST_F(TunnelTest, ClientThatStopsReadingHoldsBackTheSenderThenGetsEveryByteInOrder) {
  auto conn = world().connection("c-slow");
  uint16_t local = start_on_free_port([&](uint16_t port) {
    tunnel_started(start(tunnel_json("slow", "local", port, "c-slow", {{"127.0.0.1", world().pattern().port()}}), conn));
  });
  PatternServer& source = world().pattern();
  uint64_t before = source.sent();
  int fd = dial(local);
  ASSERT_GE(fd, 0);

  // Nothing is read: the sender comes to a stop once the buffers on the way are full (the sockets',
  // the server's window and what the forward holds), far short of the whole.
  uint64_t last = 0;
  bool settled = eventually(
      [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        uint64_t now = source.sent() - before;
        bool still = now > 0 && now == last;
        last = now;
        return still;
      },
      std::chrono::seconds(20));
  EXPECT_TRUE(settled) << "the sender never stopped; it sent " << last;
  EXPECT_LT(last, PatternServer::total / 2);

  // Then every byte arrives, in order, and the end of data with it.
  PatternRead read = read_pattern(fd);
  ::close(fd);
  EXPECT_EQ(read.got, PatternServer::total);
  EXPECT_EQ(read.wrong_at, UINT64_MAX);
  EXPECT_EQ(*stop("slow"), Json(true));
}

TEST_F(TunnelTest, StalledClientHoldsBackOnlyItsOwnChannelAndStopStillCutsIt) {
  auto conn = world().connection("c-stall");
  uint16_t local = start_on_free_port([&](uint16_t port) {
    tunnel_started(start(tunnel_json("stall", "local", port, "c-stall", {{"127.0.0.1", world().pattern().port()}}), conn));
  });
  auto dial_with_timeout = [&] {
    int fd = dial(local);
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
  };
  // Two clients of one connection that read nothing, while a third reads its whole share.
  int stalled = dial_with_timeout(), cut = dial_with_timeout(), reader = dial_with_timeout();
  ASSERT_GE(stalled, 0);
  ASSERT_GE(cut, 0);
  ASSERT_GE(reader, 0);
  PatternRead read = read_pattern(reader);
  ::close(reader);
  EXPECT_EQ(read.got, PatternServer::total) << std::strerror(errno);
  EXPECT_EQ(read.wrong_at, UINT64_MAX);

  // The first stalled client then gets all of its own, in order.
  read = read_pattern(stalled);
  ::close(stalled);
  EXPECT_EQ(read.got, PatternServer::total) << std::strerror(errno);
  EXPECT_EQ(read.wrong_at, UINT64_MAX);

  // The other one, still full up, is cut by the stop: what was on the way, in order, then the end.
  auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(*stop("stall"), Json(true));
  read = read_pattern(cut);
  ::close(cut);
  EXPECT_LT(read.got, PatternServer::total);
  EXPECT_EQ(read.wrong_at, UINT64_MAX);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  EXPECT_TRUE(port_closes(local));
}
