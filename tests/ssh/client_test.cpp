// The connect deadline over TCP and the identification exchange.
#include "tests/ssh/ssh_fixture.hpp"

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
