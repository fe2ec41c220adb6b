// NLA (CredSSP with NTLM) against freerdp-shadow-cli under Xvfb with a SAM file; the connect deadline
// and a Close during a connect step.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>

#include <atomic>
#include <thread>

#include "tests/fixtures/shadow_rdp.hpp"
#include "tests/rdp/rdp_fixture.hpp"
#include "tests/support/command_checks.hpp"

using namespace sk;

namespace {
void accept_prompts(RdpTestShell& t, size_t skip) {
  RecordedEvent ev;
  if (t.sh.wait_event("ssh://hostkey", std::chrono::seconds(30), &ev, skip))
    t.sh.invoke("hostkey_respond", Json{{"requestId", ev.payload["requestId"]}, {"accept", true}});
}

// A listening socket on a free port of 127.0.0.1 and its address; -1 when it cannot be made.
std::pair<int, sockaddr_in> loopback_listener(int backlog) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return {-1, a};
  }
  return {fd, a};
}
}  // namespace

TEST(RdpNla, GoodPasswordPaintsBadPasswordIsRefused) {
  RdpTestShell t("nla");
  sk::testing::ShadowRdpServer shadow({{"ana", "s3gredo"}});
  std::string cfg = R"({"host":"127.0.0.1","security":"nla","username":" ana ","port":)" + std::to_string(shadow.port()) + "}";

  ASSERT_TRUE(t.open(cfg, 1, "nla-ok", 800, 600, Json{{"password", "s3gredo"}}));
  accept_prompts(t, 0);
  auto connected = t.wait_control(1, "connected");
  ASSERT_TRUE(connected) << shadow.log_path();
  ASSERT_TRUE(t.wait_message(1, [](const std::vector<uint8_t>& m) { return !m.empty() && m[0] == 2; }));
  ASSERT_TRUE(succeeded(t.sh.invoke("rdp_close", Json{{"sessionId", "nla-ok"}})));
  ASSERT_TRUE(t.wait_closed(1));

  // The certificate is trusted now: no second prompt.
  ASSERT_TRUE(t.open(cfg, 2, "nla-bad", 800, 600, Json{{"password", "errada"}}));
  auto closed = t.wait_closed(2);
  ASSERT_TRUE(closed);
  EXPECT_TRUE((*closed)["error"].get<bool>());
  EXPECT_NE((*closed)["reason"].get<std::string>().find("autenticação recusada"), std::string::npos) << closed->dump();
}

TEST(RdpConnect, DeadlineAgainstAListenerThatNeverAnswers) {
  RdpTestShell t("deadline");
  // A listener whose accept queue is full: the SYN of another connection is never answered.
  auto listener = loopback_listener(0);
  int fd = listener.first;
  sockaddr_in a = listener.second;
  ASSERT_GE(fd, 0);
  uint16_t port = ntohs(a.sin_port);
  std::vector<int> fillers;
  for (int i = 0; i < 64; ++i) {
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(c);
    pollfd p{c, POLLOUT, 0};
    if (::poll(&p, 1, 300) == 0) break;  // this one is not answered: the queue is full
  }
  ASSERT_TRUE(t.open(R"({"host":"127.0.0.1","port":)" + std::to_string(port) + "}", 1, "dl"));
  auto closed = t.wait_closed(1, std::chrono::seconds(40));
  for (int c : fillers) ::close(c);
  ::close(fd);
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["reason"], "tempo esgotado ao conectar em 127.0.0.1:" + std::to_string(port));
}

// A server that takes the Connection Request and never answers it: a Close ends the waiting
// negotiation at once (its connection is closed under it) and the session ends cancelled.
TEST(RdpConnect, CloseCancelsAStalledNegotiation) {
  RdpTestShell t("cancel");
  auto listener = loopback_listener(4);
  int fd = listener.first;
  ASSERT_GE(fd, 0);
  uint16_t port = ntohs(listener.second.sin_port);
  std::atomic<size_t> received{0};
  std::atomic<int> accepted{-1};
  std::thread server([&] {
    int c = ::accept(fd, nullptr, nullptr);
    if (c < 0) return;
    accepted = c;
    uint8_t buf[256];
    ssize_t n;
    while ((n = ::recv(c, buf, sizeof buf, 0)) > 0) received += size_t(n);
  });

  ASSERT_TRUE(t.open(R"({"host":"127.0.0.1","security":"tls","port":)" + std::to_string(port) + "}", 1, "cancel-1"));
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (received < 19 && std::chrono::steady_clock::now() < until)  // the whole Connection Request
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(received.load(), 19u);
  auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(succeeded(t.sh.invoke("rdp_close", Json{{"sessionId", "cancel-1"}})));
  auto closed = t.wait_closed(1, std::chrono::seconds(20));
  auto took = std::chrono::steady_clock::now() - asked;
  ::shutdown(fd, SHUT_RDWR);
  if (accepted >= 0) ::shutdown(accepted, SHUT_RDWR);
  server.join();
  if (accepted >= 0) ::close(accepted);
  ::close(fd);
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["reason"], "conexão cancelada");
  EXPECT_TRUE((*closed)["error"].get<bool>());
  EXPECT_LT(took, std::chrono::seconds(10));
}
