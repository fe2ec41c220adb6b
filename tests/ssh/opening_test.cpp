// The opening of a connection and of a terminal session: the login bounded by the connect deadline, and
// ssh_close ending the opening at whichever step it is in.
#include <future>
#include <utility>

#include "tests/fixtures/flood_sshd.hpp"
#include "tests/fixtures/net.hpp"
#include "tests/ssh/ssh_fixture.hpp"
#include "tests/support/command_checks.hpp"
#include "tests/support/openings_left.hpp"

using namespace sk;
using namespace sk::testing;

namespace {

// A listener that accepts TCP connections and never says a word.
struct SilentListener {
  int fd = -1;
  uint16_t port = 0;
  SilentListener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd); }
};

}  // namespace

// A server that completes the key exchange and never answers the password: the login ends at the
// connect deadline with the time-out text.
TEST_F(SshTest, StalledLoginEndsAtTheDeadline) {
  FloodSshd server(test_root() / "stall", {.mode = "stall-auth", .password = kRootPassword});
  auto conn = connection(server.port(), password_auth(), "127.0.0.1", 2);
  auto done = std::async(std::launch::async, [&] { return connect_error(conn, password(kRootPassword)); });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the login was never bounded";
  EXPECT_EQ(done.get(), "tempo esgotado ao conectar em 127.0.0.1:" + std::to_string(server.port()));
}

// ssh_close while ssh_open waits for TCP and identification, for the user's verdict on the host key,
// for the server's answer to the login, and for its answers to the session channel's open, to the
// pseudo-terminal request and to the shell request: ssh_open ends at once with "conexão cancelada",
// long before its 60 s deadline, nothing stays registered under the id, and the connection's thread
// and socket are gone.
TEST_F(SshTest, CloseEndsTheOpeningAtEachStep) {
  enum class Step { Identification, TrustPrompt, Login, ChannelOpen, Pty, Shell };
  struct Case {
    Step step;
    const char* server_mode;  // the asyncssh server's mode; none: a listener that never speaks
  };
  const Case cases[] = {
      {Step::Identification, nullptr},     {Step::TrustPrompt, "stall-auth"}, {Step::Login, "stall-auth"},
      {Step::ChannelOpen, "stall-open"}, {Step::Pty, "stall-pty"},          {Step::Shell, "stall-shell"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server_mode ? c.server_mode : "silent");
    SCOPED_TRACE(int(c.step));
    std::optional<SilentListener> silent;
    std::optional<FloodSshd> stalling;
    uint16_t port;
    if (!c.server_mode) {
      silent.emplace();
      port = silent->port;
    } else {
      // A server of its own each time: its host key is new, so a trust prompt comes.
      stalling.emplace(test_root() / ("stall-" + std::to_string(int(c.step))),
                       FloodSshd::Options{.mode = c.server_mode, .password = kRootPassword});
      port = stalling->port();
    }
    size_t threads_before = own_thread_count();
    Env::get().set_answer(c.step == Step::TrustPrompt ? Answer::Ignore : Answer::Accept);
    int prompts_before = Env::get().prompts();
    std::string id = "opening-" + std::to_string(int(c.step));
    uint32_t k = next_channel();
    Json args{{"sessionId", id}, {"connection", connection(port, password_auth(), "127.0.0.1", 60)},
              {"cols", 80}, {"rows", 24}, {"secret", {{"password", kRootPassword}}}};
    auto opened = std::async(std::launch::async,
                             [&] { return sh().invoke("ssh_open", {{"args", args}, {"onEvent", {{"__channel", k}}}}); });
    // Wait until the opening is in the step.
    if (c.step == Step::Identification) {
      // The kernel accepts the connection for the listener; the server's line never comes.
      ASSERT_TRUE(eventually([&] { return own_connections_to(port) == 1; }, std::chrono::seconds(20)));
    } else if (c.step == Step::TrustPrompt) {
      ASSERT_TRUE(eventually([&] { return Env::get().prompts() > prompts_before; }, std::chrono::seconds(20)));
    } else {
      ASSERT_TRUE(stalling->wait_stalled(std::chrono::seconds(30)));
    }
    ASSERT_TRUE(succeeded(sh().invoke("ssh_close", {{"sessionId", id}})));
    ASSERT_EQ(opened.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "ssh_close did not end the opening";
    auto r = opened.get();
    ASSERT_TRUE(failed(r));
    EXPECT_EQ(r.error(), "conexão cancelada");
    EXPECT_EQ(sh().invoke("ssh_write", write_args(id, "x")).error(), "sessão não encontrada");
    // The connection is closed and its owner thread has ended.
    EXPECT_TRUE(eventually([&] { return own_connections_to(port) == 0; }, std::chrono::seconds(10)));
    EXPECT_TRUE(eventually([&] { return own_thread_count() <= threads_before; }, std::chrono::seconds(10)))
        << own_thread_count() << " threads, " << threads_before << " before";
    EXPECT_TRUE(openings_end()) << openings_left();
  }
  Env::get().set_answer(Answer::Accept);
}

// An opening of an id whose older session still runs (that session keeps the id's entry until the
// newer one would replace it): ssh_close sent after it ends both, the running session with its
// "closed" and the opening with "conexão cancelada", long before the opening's deadline.
TEST_F(SshTest, ACloseAfterAnOpeningOfARunningSessionsIdEndsBoth) {
  FloodSshd server(test_root() / "older", {.mode = "flood", .password = kRootPassword});
  SilentListener silent;
  const std::string id = "aberta-duas-vezes";
  const uint32_t k1 = next_channel(), k2 = next_channel();
  Json older{{"sessionId", id}, {"connection", connection(server.port(), password_auth(), "127.0.0.1", 60)},
             {"cols", 80}, {"rows", 24}, {"secret", {{"password", kRootPassword}}}};
  ASSERT_TRUE(succeeded(sh().invoke("ssh_open", {{"args", older}, {"onEvent", {{"__channel", k1}}}})));
  Json newer = older;
  newer["connection"] = connection(silent.port, password_auth(), "127.0.0.1", 60);
  auto opened = std::async(std::launch::async,
                           [&] { return sh().invoke("ssh_open", {{"args", newer}, {"onEvent", {{"__channel", k2}}}}); });
  ASSERT_TRUE(eventually([&] { return own_connections_to(silent.port) == 1; }, std::chrono::seconds(20)));
  ASSERT_TRUE(succeeded(sh().invoke("ssh_close", {{"sessionId", id}})));
  ASSERT_EQ(opened.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the later opening runs on";
  auto r = opened.get();
  ASSERT_TRUE(failed(r));
  EXPECT_EQ(r.error(), "conexão cancelada");
  EXPECT_TRUE(sh().channel(k1)->wait_for([](const std::vector<Json>& m) {
    return !m.empty() && m.back()["type"] == "closed";
  })) << "the older session runs on";
  EXPECT_TRUE(eventually([&] { return !sh().invoke("ssh_write", write_args(id, "x")); }, std::chrono::seconds(10)));
  EXPECT_TRUE(eventually([&] { return own_connections_to(silent.port) == 0; }, std::chrono::seconds(10)));
  EXPECT_TRUE(openings_end()) << openings_left();
}

// A server that never answers the session channel's open, the pseudo-terminal request or the shell
// request: ssh_open ends at the connection's own deadline with the connect time-out's text, as the
// login does, and leaves nothing behind (no entry under the id, no socket, no thread).
TEST_F(SshTest, UnansweredOpeningStepsEndAtTheConnectDeadline) {
  for (const char* mode : {"stall-open", "stall-pty", "stall-shell"}) {
    SCOPED_TRACE(mode);
    FloodSshd server(test_root() / (std::string("deadline-") + mode), {.mode = mode, .password = kRootPassword});
    size_t threads_before = own_thread_count();
    std::string id = std::string("deadline-") + mode;
    uint32_t k = next_channel();
    Json args{{"sessionId", id}, {"connection", connection(server.port(), password_auth(), "127.0.0.1", 2)},
              {"cols", 80}, {"rows", 24}, {"secret", {{"password", kRootPassword}}}};
    auto opened = std::async(std::launch::async,
                             [&] { return sh().invoke("ssh_open", {{"args", args}, {"onEvent", {{"__channel", k}}}}); });
    ASSERT_EQ(opened.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the opening was never bounded";
    auto r = opened.get();
    EXPECT_TRUE(server.wait_stalled(std::chrono::seconds(0))) << "the server never came to its step";
    ASSERT_TRUE(failed(r));
    EXPECT_EQ(r.error(), "tempo esgotado ao conectar em 127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(sh().invoke("ssh_write", write_args(id, "x")).error(), "sessão não encontrada");
    EXPECT_TRUE(eventually([&] { return own_connections_to(server.port()) == 0; }, std::chrono::seconds(10)));
    EXPECT_TRUE(eventually([&] { return own_thread_count() <= threads_before; }, std::chrono::seconds(10)))
        << own_thread_count() << " threads, " << threads_before << " before";
    EXPECT_TRUE(openings_end()) << openings_left();
  }
}

// A size asked after the pseudo-terminal request went and before the session is registered (the
// server holds the shell request): the terminal gets it as soon as the session runs.
TEST_F(SshTest, ASizeAskedBetweenTheTerminalRequestAndTheSessionReachesTheTerminal) {
  FloodSshd server(test_root() / "hold-shell", {.mode = "hold-shell", .password = kRootPassword});
  std::string id = "medida-tardia";
  uint32_t k = next_channel();
  Json args{{"sessionId", id}, {"connection", connection(server.port(), password_auth(), "127.0.0.1", 60)},
            {"cols", 80}, {"rows", 24}, {"secret", {{"password", kRootPassword}}}};
  auto opened = std::async(std::launch::async,
                           [&] { return sh().invoke("ssh_open", {{"args", args}, {"onEvent", {{"__channel", k}}}}); });
  ASSERT_TRUE(server.wait_stalled(std::chrono::seconds(30)));
  ASSERT_TRUE(succeeded(sh().invoke("ssh_resize", {{"sessionId", id}, {"cols", 132}, {"rows", 43}})));
  server.release_shells();
  ASSERT_EQ(opened.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  ASSERT_TRUE(succeeded(opened.get()));
  EXPECT_TRUE(eventually([&] { return server.noted("size: 132 43") == 1; }, std::chrono::seconds(10)))
      << "the terminal never got the size asked while it opened";
  ASSERT_TRUE(succeeded(sh().invoke("ssh_close", {{"sessionId", id}})));
  EXPECT_TRUE(sh().channel(k)->wait_for([](const std::vector<Json>& m) {
    return !m.empty() && m.back()["type"] == "closed";
  }));
  EXPECT_TRUE(openings_end()) << openings_left();
}
