// The server's host key and the trust prompt during a connect.
#include "tests/fixtures/reference_fingerprints.hpp"
#include "tests/ssh/ssh_fixture.hpp"
#include "tests/support/command_checks.hpp"

using namespace sk;
using namespace sk::testing;

TEST_F(SshTest, HostKeyPromptAcceptRejectAndChange) {
  fs::path dir = test_root() / "hostkey";
  uint16_t port = 0;
  Json conn;
  std::string first_key;
  {
    Sshd server(dir, {.root_password = kRootPassword});
    port = server.port();
    conn = connection(port, password_auth());
    first_key = ssh_keygen_fingerprint(server.host_public_key());
    Env::get().set_answer(Answer::Reject);
    int before = Env::get().prompts();
    EXPECT_EQ(connect_error(conn, password(kRootPassword)), "chave do host rejeitada");
    EXPECT_EQ(Env::get().prompts(), before + 1);
    Json p = Env::get().last_prompt();
    EXPECT_EQ(p["kind"], "ssh");
    EXPECT_EQ(p["host"], "127.0.0.1");
    EXPECT_EQ(p["port"], port);
    EXPECT_EQ(p["algorithm"], "ssh-ed25519");
    EXPECT_EQ(p["fingerprint"], first_key);
    EXPECT_EQ(server.log().find("password for root"), std::string::npos);  // nothing was sent

    Env::get().set_answer(Answer::Accept);
    EXPECT_EQ(connect_error(conn, password(kRootPassword)), "connected");
    EXPECT_EQ(Env::get().prompts(), before + 2);
    EXPECT_EQ(connect_error(conn, password(kRootPassword)), "connected");  // known now: no prompt
    EXPECT_EQ(Env::get().prompts(), before + 2);
  }
  // The same address with another host key prompts again, showing the previous record.
  Sshd changed(dir, {.root_password = kRootPassword, .port = port, .new_host_key = true});
  Env::get().set_answer(Answer::Reject);
  int before = Env::get().prompts();
  EXPECT_EQ(connect_error(conn, password(kRootPassword)), "chave do host rejeitada");
  EXPECT_EQ(Env::get().prompts(), before + 1);
  EXPECT_EQ(Env::get().last_prompt()["fingerprint"], ssh_keygen_fingerprint(changed.host_public_key()));
  EXPECT_EQ(Env::get().last_prompt()["previous"]["fingerprint"], first_key);
  EXPECT_EQ(changed.log().find("password for root"), std::string::npos);
}

TEST_F(SshTest, PromptAnsweredAfterTheDeadline) {
  fs::path dir = test_root() / "late";
  Sshd server(dir, {.root_password = kRootPassword});
  // Long enough for the key exchange to reach the prompt on a busy machine; the prompt then waits
  // past it.
  auto conn = connection(server.port(), password_auth(), "127.0.0.1", 3);
  Env::get().set_answer(Answer::Ignore);
  int before = Env::get().prompts();
  EXPECT_EQ(connect_error(conn, password(kRootPassword)), "tempo esgotado ao conectar em 127.0.0.1:" + std::to_string(server.port()));
  ASSERT_EQ(Env::get().prompts(), before + 1);
  // The prompt is still pending: accepting it now stores the key for the next connect.
  Json p = Env::get().last_prompt();
  ASSERT_TRUE(succeeded(sh().invoke("hostkey_respond", {{"requestId", p["requestId"]}, {"accept", true}})));
  for (int i = 0; i < 100; ++i) {
    auto list = sh().invoke("known_hosts_list");
    if (list && list->dump().find(p["fingerprint"].get<std::string>()) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(connect_error(conn, password(kRootPassword)), "connected");
  EXPECT_EQ(Env::get().prompts(), before + 1);
}
