// The connect deadline over TCP and the identification exchange; the connection's socket at its end.
#include <future>

#include "tests/fixtures/flood_sshd.hpp"
#include "tests/fixtures/net.hpp"
#include "tests/ssh/ssh_fixture.hpp"
#include "tests/support/command_checks.hpp"

using namespace sk;
using namespace sk::testing;

TEST_F(SshTest, DeadlineAgainstSilentListener) {
  // Accepts TCP connections (the kernel's backlog) and never says a word.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(s, 16), 0);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  uint16_t port = ntohs(a.sin_port);
  EXPECT_EQ(connect_error(connection(port, password_auth(), "127.0.0.1", 0), password("x")),
            "tempo esgotado ao conectar em 127.0.0.1:" + std::to_string(port));
  ::close(s);
  // Nobody listening: the operating system's text behind "SSH: ".
  EXPECT_EQ(connect_error(connection(port, password_auth()), password("x")), "SSH: Connection refused");
}

// Every end of a connection closes its socket, whoever ended it and whatever the SSH library does
// with a descriptor handed to it: refused logins, openings cancelled by ssh_close and connections the
// server dropped (with the handle still held) leave this process's descriptor count where it was.
TEST_F(SshTest, EveryEndClosesTheConnectionsSocket) {
  Sshd server(test_root() / "descriptors", {.root_password = kRootPassword});
  FloodSshd stalling(test_root() / "descriptors-stall", {.mode = "stall-open", .password = kRootPassword});
  auto refused_login = [&] {
    EXPECT_EQ(connect_error(connection(server.port(), password_auth()), password("errada")),
              "autenticação recusada para root@127.0.0.1");
  };
  auto cancelled_open = [&](int round) {
    std::string id = "descriptors-" + std::to_string(round);
    Json args{{"sessionId", id}, {"connection", connection(stalling.port(), password_auth())},
              {"cols", 80}, {"rows", 24}, {"secret", {{"password", kRootPassword}}}};
    uint32_t k = next_channel();
    size_t stalls = stalling.noted("stalled: stall-open");
    auto opened = std::async(std::launch::async,
                             [&] { return sh().invoke("ssh_open", {{"args", args}, {"onEvent", {{"__channel", k}}}}); });
    ASSERT_TRUE(eventually([&] { return stalling.noted("stalled: stall-open") > stalls; }, std::chrono::seconds(30)));
    ASSERT_TRUE(succeeded(sh().invoke("ssh_close", {{"sessionId", id}})));
    EXPECT_EQ(opened.get().error(), "conexão cancelada");
  };
  auto lost_connection = [&] {
    auto client = connect(connection(server.port(), password_auth()), password(kRootPassword));
    ASSERT_TRUE(client) << client.error().display();
    for (pid_t p : server.descendants()) ::kill(p, SIGKILL);
    EXPECT_TRUE(eventually([&] { return (*client)->is_closed(); }, std::chrono::seconds(30)));
  };
  // Once each first, so that whatever the program keeps open for good is open already.
  refused_login();
  cancelled_open(0);
  lost_connection();
  ASSERT_TRUE(eventually([&] { return own_connections_to(server.port()) + own_connections_to(stalling.port()) == 0; },
                         std::chrono::seconds(10)));
  size_t before = own_descriptor_count();
  for (int round = 1; round <= 3; ++round) {
    refused_login();
    cancelled_open(round);
    lost_connection();
  }
  EXPECT_TRUE(eventually([&] { return own_descriptor_count() <= before; }, std::chrono::seconds(10)))
      << own_descriptor_count() << " descriptors, " << before << " before";
}
