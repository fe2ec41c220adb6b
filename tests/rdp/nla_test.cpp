// NLA (CredSSP with NTLM) against freerdp-shadow-cli under Xvfb with a SAM file; the connect deadline.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>

#include "tests/fixtures/shadow_rdp.hpp"
#include "tests/rdp/rdp_fixture.hpp"

using namespace sk;

namespace {
void accept_prompts(RdpTestShell& t, size_t skip) {
  RecordedEvent ev;
  if (t.sh.wait_event("ssh://hostkey", std::chrono::seconds(30), &ev, skip))
    t.sh.invoke("hostkey_respond", Json{{"requestId", ev.payload["requestId"]}, {"accept", true}});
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
  ASSERT_TRUE(t.sh.invoke("rdp_close", Json{{"sessionId", "nla-ok"}}));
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
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 0), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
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
