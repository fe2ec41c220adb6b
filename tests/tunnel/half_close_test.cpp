// Half-close toward the client: a destination that greets and then ends its sending side still hears
// everything the client sends afterwards, through a local and a SOCKS5 forward on the real server.
#include "tests/tunnel/tunnel_fixture.hpp"

using namespace sk;
using namespace sk::testing;

TEST_F(SshTest, DestinationThatEndsItsSideFirstStillHearsTheClientThroughEveryKindOfForward) {
  auto& world = TunnelWorld::get();
  GreetThenListenServer& greeter = world.greeter();
  // More than the server's window and every buffer on the way: the forward must keep carrying the
  // client's bytes long after the destination's end of data came back.
  constexpr uint64_t kAfterwards = 8ull << 20;
  struct Case {
    const char* kind;
    bool socks;
  };
  for (const Case& c : {Case{"local", false}, Case{"dynamic", true}}) {
    SCOPED_TRACE(c.kind);
    std::string id = std::string("greet-") + c.kind;
    uint16_t port = start_on_free_port([&](uint16_t port) {
      Json tunnel = c.socks ? tunnel_json(id, "dynamic", port, "c-greet")
                            : tunnel_json(id, "local", port, "c-greet", {{"127.0.0.1", greeter.port()}});
      tunnel_started(sh().invoke("tunnel_start", {{"tunnel", tunnel}, {"connection", world.connection("c-greet")}}));
    });

    int fd = dial(port);
    ASSERT_GE(fd, 0);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (c.socks) {
      ASSERT_EQ(socks5_connect(fd, greeter.port()), std::string("\x05\x00\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12));
    }
    // The greeting, then the destination's end of data, while our sending side stays open.
    bool failed = false;
    EXPECT_EQ(read_all(fd, &failed), GreetThenListenServer::greeting);
    EXPECT_FALSE(failed) << "no end of data after the greeting: " << std::strerror(errno);

    size_t heard_before = greeter.heard().size();
    EXPECT_TRUE(send_pattern(fd, kAfterwards)) << "the forward stopped taking the client's bytes: " << std::strerror(errno);
    ::shutdown(fd, SHUT_WR);
    ASSERT_TRUE(eventually([&] { return greeter.heard().size() > heard_before; }, std::chrono::seconds(20)))
        << "the destination never saw the client's end of data";
    EXPECT_EQ(greeter.heard().back(), int64_t(kAfterwards)) << "-1: a byte out of order";
    // Both sides ended: the forward lets the client go.
    failed = false;
    EXPECT_EQ(read_all(fd, &failed), "");
    EXPECT_FALSE(failed) << std::strerror(errno);
    ::close(fd);
    EXPECT_EQ(*sh().invoke("tunnel_stop", {{"tunnelId", id}}), Json(true));
  }
  for (int i = 0; i < 100 && !world.sshd().descendants().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}
