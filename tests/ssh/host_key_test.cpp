// The server's host key and the trust prompt during a connect.
#include <future>

#include "tests/fixtures/reference_fingerprints.hpp"
#include "tests/fixtures/tcp_recorder.hpp"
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

namespace {

// The "ssh://hostkey-withdrawn" that names the prompt, within `limit`.
bool withdrawn_within(const Json& prompt, std::chrono::milliseconds limit) {
  auto& sh = Env::get().shell();
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    for (const auto& e : sh.events())
      if (e.event == "ssh://hostkey-withdrawn" && e.payload["requestId"] == prompt["requestId"]) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool known(const Json& prompt) {
  auto list = Env::get().shell().invoke("known_hosts_list");
  return list && list->dump().find(prompt["fingerprint"].get<std::string>()) != std::string::npos;
}

}  // namespace

// The prompt ends with the connect that asked: at its deadline and when the server goes, the page is
// told at once that the prompt is withdrawn, and accepting it then stores nothing.
TEST_F(SshTest, APromptEndsWithItsConnect) {
  fs::path dir = test_root() / "late";
  Sshd server(dir, {.root_password = kRootPassword});
  Env::get().set_answer(Answer::Ignore);
  {
    // Long enough for the key exchange to reach the prompt on a busy machine; the prompt then waits
    // past it.
    auto conn = connection(server.port(), password_auth(), "127.0.0.1", 3);
    int before = Env::get().prompts();
    EXPECT_EQ(connect_error(conn, password(kRootPassword)), "tempo esgotado ao conectar em 127.0.0.1:" + std::to_string(server.port()));
    ASSERT_EQ(Env::get().prompts(), before + 1);
    Json p = Env::get().last_prompt();
    EXPECT_TRUE(withdrawn_within(p, std::chrono::milliseconds(1000)));
    ASSERT_TRUE(succeeded(sh().invoke("hostkey_respond", {{"requestId", p["requestId"]}, {"accept", true}})));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(known(p));
  }
  {
    // The server gone while the prompt waits (the relay in front of it closes the connection): the
    // connect fails with the connection's end, long before its deadline.
    auto relay = std::make_unique<TcpRecorder>(server.port());
    auto conn = connection(relay->port(), password_auth(), "127.0.0.1", 60);
    int before = Env::get().prompts();
    auto started = std::chrono::steady_clock::now();
    auto connecting = std::async(std::launch::async, [&] { return connect_error(conn, password(kRootPassword)); });
    ASSERT_TRUE(eventually([&] { return Env::get().prompts() == before + 1; }, std::chrono::seconds(30)));
    Json p = Env::get().last_prompt();
    relay.reset();
    ASSERT_EQ(connecting.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    std::string error = connecting.get();
    EXPECT_EQ(error.find("tempo esgotado"), std::string::npos) << error;
    EXPECT_NE(error, "connected");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(40));
    EXPECT_TRUE(withdrawn_within(p, std::chrono::milliseconds(1000)));
    ASSERT_TRUE(succeeded(sh().invoke("hostkey_respond", {{"requestId", p["requestId"]}, {"accept", true}})));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(known(p));
  }
  // Nothing was stored: the next connect asks again.
  Env::get().set_answer(Answer::Accept);
  int before = Env::get().prompts();
  EXPECT_EQ(connect_error(connection(server.port(), password_auth()), password(kRootPassword)), "connected");
  EXPECT_EQ(Env::get().prompts(), before + 1);
}
