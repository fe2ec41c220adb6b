// The owner thread's keepalives.
#include "tests/ssh/ssh_fixture.hpp"
#include "tests/support/command_checks.hpp"

using namespace sk;
using namespace sk::testing;

TEST_F(SshTest, KeepaliveEndsConnectionToStoppedServer) {
  Sshd server(test_root() / "keepalive", {.root_password = kRootPassword});
  auto conn = connection(server.port(), password_auth());
  conn["ssh"]["keepaliveSecs"] = 1;
  uint32_t k = next_channel();
  std::string id = "sess-ka";
  Json args{{"sessionId", id}, {"connection", conn}, {"cols", 80}, {"rows", 24}, {"secret", {{"password", kRootPassword}}}};
  ASSERT_TRUE(succeeded(sh().invoke("ssh_open", {{"args", args}, {"onEvent", {{"__channel", k}}}})));
  auto ch = sh().channel(k);
  ASSERT_TRUE(succeeded(sh().invoke("ssh_write", write_args(id, "echo PRONTO$((3))\n"))));
  ASSERT_TRUE(ch->wait_for([](const auto& m) { return output_of(m).find("PRONTO3\r\n") != std::string::npos; }));
  // An idle but alive connection stays up across several keepalive rounds.
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  EXPECT_FALSE(has_closed(ch->messages()));
  server.freeze(true);
  EXPECT_TRUE(ch->wait_for(has_closed, std::chrono::seconds(30)));
  server.freeze(false);
  // An end nobody asked for says why.
  EXPECT_EQ(ch->messages().back().dump(), R"({"type":"closed","reason":"SSH: o servidor não respondeu aos keepalives","code":null})");
}
