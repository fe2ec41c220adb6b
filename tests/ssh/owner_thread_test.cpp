// The owner thread's keepalives.
#include <algorithm>
#include <functional>
#include <thread>

#include "ssh/owner_thread.hpp"
#include "tests/fixtures/flood_sshd.hpp"
#include "tests/fixtures/tinysshd.hpp"
#include "tests/ssh/ssh_fixture.hpp"
#include "tests/support/command_checks.hpp"

using namespace sk;
using namespace sk::testing;

namespace {

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

const char* const kKeepaliveEnd = R"({"type":"closed","reason":"SSH: o servidor não respondeu aos keepalives","code":null})";

// Whether the shell of the terminal `id` echoes a number typed into it.
bool shell_answers(HeadlessShell& shell, RecordingChannel& ch, const std::string& id, int n) {
  if (!succeeded(shell.invoke("ssh_write", write_args(id, "echo PRONTO$((" + std::to_string(n) + "))\n")))) return false;
  std::string want = "PRONTO" + std::to_string(n) + "\r\n";
  return ch.wait_for([&](const auto& m) { return output_of(m).find(want) != std::string::npos; });
}

// Freezes the server (`freeze`) until the terminal is cut, and checks that its keepalives cut it.
void expect_cut_by_keepalives(RecordingChannel& ch, const std::function<void(bool)>& freeze) {
  freeze(true);
  EXPECT_TRUE(ch.wait_for(has_closed, std::chrono::seconds(30)));
  freeze(false);
  // An end nobody asked for says why.
  EXPECT_EQ(ch.messages().back().dump(), kKeepaliveEnd);
}

// A terminal on `server` with a keepalive every second, on page channel `k`, once its shell answers.
std::shared_ptr<RecordingChannel> open_terminal(HeadlessShell& shell, uint32_t k, const Sshd& server,
                                                const std::string& id) {
  auto conn = connection(server.port(), password_auth());
  conn["ssh"]["keepaliveSecs"] = 1;
  Json args{{"sessionId", id}, {"connection", conn}, {"cols", 80}, {"rows", 24}, {"secret", {{"password", kRootPassword}}}};
  auto opened = shell.invoke("ssh_open", {{"args", args}, {"onEvent", {{"__channel", k}}}});
  if (!succeeded(opened)) throw std::runtime_error("ssh_open: " + opened.error());
  auto ch = shell.channel(k);
  if (!shell_answers(shell, *ch, id, 3)) throw std::runtime_error("the shell did not answer");
  return ch;
}

}  // namespace

TEST_F(SshTest, KeepaliveEndsConnectionToStoppedServer) {
  Sshd server(test_root() / "keepalive", {.root_password = kRootPassword});
  auto ch = open_terminal(sh(), next_channel(), server, "sess-ka");
  // An idle but alive connection stays up across several keepalive rounds.
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  EXPECT_FALSE(has_closed(ch->messages()));
  expect_cut_by_keepalives(*ch, [&](bool stop) { server.freeze(stop); });
}

// Servers that answer keepalive@openssh.com with SSH_MSG_UNIMPLEMENTED (an asyncssh server made to, and
// tinysshd): an idle terminal with a keepalive every second stays open well past three intervals, a
// keepalive still goes out each interval, and a server that then answers nothing at all is cut.
TEST_F(SshTest, KeepalivesGoOnWhenTheServerDoesNotImplementThem) {
  fs::path dir = test_root() / "unimplemented-keepalive";
  FloodSshd odd(dir / "asyncssh", {.mode = "unimplemented-keepalive", .password = kRootPassword});
  fs::path key = dir / "id_ed25519";
  if (!fs::exists(key)) keygen(key, "ed25519");
  Tinysshd tiny(dir / "tinysshd", key.string() + ".pub");
  struct Case {
    const char* server;
    Json connection;
    std::optional<Json> secret;
    std::string typed;   // a line the session answers
    std::string answer;  // what its output then holds once more
    std::function<void(bool)> freeze;
  };
  Case cases[] = {
      {"asyncssh", connection(odd.port(), password_auth()), Json{{"password", kRootPassword}}, "flood 0\n", "<<FIM ",
       [&](bool stop) { odd.freeze(stop); }},
      {"tinysshd", connection(tiny.port(), key_auth(key)), std::nullopt, "echo PRONTO$((3))\n", "PRONTO3\r\n",
       [&](bool stop) { tiny.freeze(stop); }},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.server);
    c.connection["ssh"]["keepaliveSecs"] = 1;
    uint32_t k = next_channel();
    std::string id = std::string("unimplemented-") + c.server;
    Json args{{"sessionId", id}, {"connection", c.connection}, {"cols", 80}, {"rows", 24}};
    if (c.secret) args["secret"] = *c.secret;
    auto opened = sh().invoke("ssh_open", {{"args", args}, {"onEvent", {{"__channel", k}}}});
    ASSERT_TRUE(succeeded(opened)) << opened.error();
    auto ch = sh().channel(k);
    auto answered = [&](size_t times) {
      return [&c, times](const auto& m) { return occurrences(output_of(m), c.answer) >= times; };
    };
    ASSERT_TRUE(succeeded(sh().invoke("ssh_write", write_args(id, c.typed))));
    ASSERT_TRUE(ch->wait_for(answered(1)));
    size_t opens_before = odd.noted("other open");
    // Twice the three unanswered intervals after which a connection is cut.
    std::this_thread::sleep_for(std::chrono::seconds(6));
    if (has_closed(ch->messages())) {
      ADD_FAILURE() << "closed while idle: " << ch->messages().back().dump();
      continue;
    }
    ASSERT_TRUE(succeeded(sh().invoke("ssh_write", write_args(id, c.typed))));
    EXPECT_TRUE(ch->wait_for(answered(2)));
    if (std::string(c.server) == "asyncssh") {
      // The server said once that it does not implement the request; a request went on each interval.
      EXPECT_EQ(odd.noted("keepalive"), 1u);
      EXPECT_GE(odd.noted("other open") - opens_before, 4u);
    }
    expect_cut_by_keepalives(*ch, c.freeze);
  }
}

// Keepalives start once the login has succeeded: before it a server takes nothing but the login's own
// messages (tinysshd ends a connection whose first message after the key exchange is a global request),
// so a trust prompt answered a few intervals late must not let one go out.
TEST_F(SshTest, KeepalivesWaitForTheLogin) {
  fs::path dir = test_root() / "keepalive-after-login";
  fs::create_directories(dir);
  fs::path key = dir / "id_ed25519";
  if (!fs::exists(key)) keygen(key, "ed25519");
  Tinysshd tiny(dir / "tinysshd", key.string() + ".pub");
  Json conn = connection(tiny.port(), key_auth(key));
  conn["ssh"]["keepaliveSecs"] = 1;
  Env::get().set_answer(Answer::Ignore);
  const int prompts_before = Env::get().prompts();
  std::thread late_answer([&] {
    while (Env::get().prompts() == prompts_before) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    sh().invoke("hostkey_respond", {{"requestId", Env::get().last_prompt()["requestId"]}, {"accept", true}});
  });
  std::string id = "keepalive-after-login";
  uint32_t k = next_channel();
  Json args{{"sessionId", id}, {"connection", conn}, {"cols", 80}, {"rows", 24}};
  auto opened = sh().invoke("ssh_open", {{"args", args}, {"onEvent", {{"__channel", k}}}});
  late_answer.join();
  Env::get().set_answer(Answer::Accept);
  ASSERT_TRUE(succeeded(opened)) << opened.error();
  auto ch = sh().channel(k);
  EXPECT_TRUE(shell_answers(sh(), *ch, id, 3));
  EXPECT_TRUE(succeeded(sh().invoke("ssh_close", {{"sessionId", id}})));
}

// A server that stalls for about one and a half intervals and then answers, again and again: each
// answer starts the count of unanswered keepalives again, so the terminal stays open (the misses of
// all the stalls together are more than the three that end a connection).
TEST_F(SshTest, KeepaliveCountStartsAgainWhenTheServerAnswers) {
  Sshd server(test_root() / "late-keepalive", {.root_password = kRootPassword});
  std::string id = "sess-late-keepalive";
  auto ch = open_terminal(sh(), next_channel(), server, id);
  for (int i = 0; i < 7 && !has_closed(ch->messages()); ++i) {
    server.freeze(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    server.freeze(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  EXPECT_FALSE(has_closed(ch->messages())) << ch->messages().back().dump();
  EXPECT_TRUE(shell_answers(sh(), *ch, id, 4));
  ASSERT_TRUE(succeeded(sh().invoke("ssh_close", {{"sessionId", id}})));
}

// A keepalive probe is freed once its answer has come: with a keepalive every second, against sshd
// stalling for two intervals and more at a time (each stall sends a probe, answered once the server
// moves again), at most one probe is open at any moment over many intervals, and none once the
// session has ended.
TEST_F(SshTest, AnAnsweredKeepaliveProbeIsFreed) {
  Sshd server(test_root() / "keepalive-probe", {.root_password = kRootPassword});
  std::string id = "sess-keepalive-probe";
  auto ch = open_terminal(sh(), next_channel(), server, id);
  size_t most = 0, sent = 0;
  for (int i = 0; i < 6; ++i) {
    server.freeze(true);
    for (auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2300);
         std::chrono::steady_clock::now() < until;) {
      size_t open = SshOwnerThread::keepalive_probes_open();
      most = std::max(most, open);
      sent += open > 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    server.freeze(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    most = std::max(most, SshOwnerThread::keepalive_probes_open());
  }
  EXPECT_GT(sent, 0u) << "no probe was sent";
  EXPECT_LE(most, 1u) << "answered probes were not freed";
  EXPECT_FALSE(has_closed(ch->messages())) << ch->messages().back().dump();
  EXPECT_TRUE(shell_answers(sh(), *ch, id, 5));
  ASSERT_TRUE(succeeded(sh().invoke("ssh_close", {{"sessionId", id}})));
  EXPECT_TRUE(ch->wait_for(has_closed));
  EXPECT_TRUE(eventually([] { return SshOwnerThread::keepalive_probes_open() == 0; }, std::chrono::seconds(10)));
}

// Once a sink has refused, what libssh buffers is taken into the channel's held bytes until they hold
// one window, however fast the server keeps sending meanwhile (a source that never runs dry here,
// which would end by itself only after many windows); the rest stays with the library. What little
// libssh holds is taken whole.
TEST(SshChannelDrain, StopsAfterOneWindowOnceTheSinkRefused) {
  struct Case {
    const char* what;
    size_t held_before, available;
    size_t want_held;
  };
  const size_t window = kLibsshChannelWindow;
  const size_t endless = 64 * window;
  const Case cases[] = {
      {"a server that keeps pace", 1000, endless, window},
      {"a server that keeps pace, nothing held yet", 0, endless, window},
      {"less than a window buffered", 1000, 300'000, 301'000},
      {"nothing more buffered", 1000, 0, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> held(c.held_before, 7), buf(64 * 1024);
    size_t given = 0;
    hold_buffered_data(held, buf, window, [&](uint8_t* into, uint32_t most) {
      const size_t n = std::min<size_t>(most, c.available - given);
      std::fill(into, into + n, uint8_t(given));
      given += n;
      return int(n);
    });
    EXPECT_EQ(held.size(), c.want_held);
    EXPECT_EQ(given, c.want_held - c.held_before);  // nothing read is lost: the rest was never read
  }
}
