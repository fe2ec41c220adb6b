// The bound on a standard-security connection: from the end of the negotiation, the rest of the
// connection up to the active session and the user's verdict on the server key share one limit
// (shortened here).
#include <gtest/gtest.h>

#include <thread>

#include "rdp/standard_security/layer.hpp"
#include "tests/fixtures/tcp_recorder.hpp"
#include "tests/fixtures/xrdp.hpp"
#include "tests/rdp/rdp_fixture.hpp"
#include "tests/support/command_checks.hpp"

using namespace sk;
using namespace std::chrono_literals;

namespace {

// Answers each connection's Connection Request with a Connection Confirm that selects standard RDP
// security, then reads everything the client sends and says nothing more, one connection after the
// other ("auto" drops its first one and comes back for standard security). Each read after the
// negotiation is reported.
class MuteAfterNegotiation {
 public:
  MuteAfterNegotiation()
      : server_([](int listener, int report) {
          for (;;) {
            int c = ::accept(listener, nullptr, nullptr);
            if (c < 0) return;
            answer_then_listen(c, report);
            ::close(c);
          }
        }) {}
  uint16_t port() const { return server_.port(); }
  // Reads of what the client sent after its Connection Request (its MCS Connect Initial first).
  size_t reads_after_negotiation() { return server_.reports(); }

 private:
  static void answer_then_listen(int c, int report) {
    uint8_t buf[4096];
    size_t got = 0;
    while (got < 19) {  // the 19-byte Connection Request with its negotiation request
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      got += size_t(n);
    }
    const uint8_t confirm[] = {0x03, 0x00, 0x00, 0x13, 0x0E, 0xD0, 0x00, 0x00, 0x12, 0x34,
                               0x00, 0x02, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00};
    ::send(c, confirm, sizeof confirm, MSG_NOSIGNAL);
    if (got > 19) ForkedServer::report(report);
    while (::recv(c, buf, sizeof buf, 0) > 0) ForkedServer::report(report);
  }

  ForkedServer server_;
};

// The bound shortened for one test.
struct ShortConnectLimit {
  explicit ShortConnectLimit(std::chrono::milliseconds limit) { set_standard_security_connect_limit(limit); }
  ~ShortConnectLimit() { set_standard_security_connect_limit(saved); }
  std::chrono::milliseconds saved = standard_security_connect_limit();
};

}  // namespace

TEST(StandardSecurityConnectLimit, EndsAnAttemptWhoseServerFallsSilentAfterTheNegotiation) {
  ShortConnectLimit limit(1500ms);
  for (const char* security : {"rdp", "auto"}) {
    SCOPED_TRACE(security);
    MuteAfterNegotiation server;
    RdpTestShell t(std::string("connect-limit-") + security);
    auto r = t.open(R"({"host":"127.0.0.1","security":")" + std::string(security) + R"(","port":)" +
                        std::to_string(server.port()) + "}",
                    1);
    ASSERT_TRUE(r) << r.error();
    auto closed = t.wait_closed(1, 20s);
    ASSERT_TRUE(closed) << "the attempt did not end at the bound";
    EXPECT_EQ((*closed)["reason"], "chave do servidor não confirmada");
    EXPECT_TRUE((*closed)["error"].get<bool>());
    // It ended in the finalisation: the library had sent its Connect Initial.
    EXPECT_GT(server.reads_after_negotiation(), 0u);
  }
}

namespace {

// Whether the client's bytes hold its Client Info PDU: an MCS Send Data Request whose basic security
// header has SEC_INFO_PKT. Until then every frame of the connection is a TPKT one.
bool holds_client_info(const std::string& sent) {
  const auto* b = reinterpret_cast<const uint8_t*>(sent.data());
  for (size_t i = 0; i + 4 <= sent.size();) {
    if (b[i] != 3) return false;
    size_t len = size_t(b[i + 2]) << 8 | b[i + 3];
    if (len < 4 || i + len > sent.size()) return false;
    const uint8_t* f = b + i;
    if (len >= 16 && f[7] >> 2 == 25) {  // Send Data Request: initiator, channel, priority, then a PER length
      size_t header = f[13] & 0x80 ? 15 : 14;
      if (len >= header + 2 && (f[header] | f[header + 1] << 8) & 0x0040) return true;
    }
    i += len;
  }
  return false;
}

}  // namespace

// Past the user's verdict on the key the bound still holds: a real server whose answers stop once the
// Client Info PDU is in (licensing and the Demand Active never arrive) ends the attempt at the bound.
TEST(StandardSecurityConnectLimit, EndsAnAttemptWhoseServerFallsSilentAfterTheClientInfo) {
  // Room for the connection up to the key question on a loaded machine, and far below 130 s.
  ShortConnectLimit limit(10000ms);
  sk::testing::XrdpServer xrdp("rdp", "high");
  sk::testing::TcpRecorder wire(xrdp.port(), holds_client_info);
  RdpTestShell t("connect-limit-client-info");
  auto r = t.open(R"({"host":"127.0.0.1","security":"rdp","port":)" + std::to_string(wire.port()) + "}", 1);
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(t.answer_prompt(true)) << "no key prompt";
  auto closed = t.wait_closed(1, 30s);
  ASSERT_TRUE(closed) << "the attempt did not end at the bound";
  EXPECT_EQ((*closed)["reason"], "tempo esgotado ao conectar em 127.0.0.1:" + std::to_string(wire.port()));
  EXPECT_TRUE((*closed)["error"].get<bool>());
  // The key had been answered and the Client Info had left before the server fell silent.
  EXPECT_EQ(wire.silenced(), 1u);
}

// The user's time on the key question is not the server's: with a bound of 10 s, the question held
// 6 s and the server's answers to the Client Info held back another 6 s, the session opens (counted
// from the question, the rest would end 2 s past the bound).
TEST(StandardSecurityConnectLimit, TimeOnTheKeyQuestionIsGivenBack) {
  ShortConnectLimit limit(10000ms);
  sk::testing::XrdpServer xrdp("rdp", "high");
  sk::testing::TcpRecorder wire(xrdp.port(), holds_client_info, 6s);
  RdpTestShell t("connect-limit-slow-answer");
  auto r = t.open(R"({"host":"127.0.0.1","security":"rdp","port":)" + std::to_string(wire.port()) + "}", 1);
  ASSERT_TRUE(r) << r.error();
  RecordedEvent ev;
  ASSERT_TRUE(t.sh.wait_event("ssh://hostkey", 30s, &ev)) << "no key prompt";
  std::this_thread::sleep_for(6s);
  ASSERT_TRUE(succeeded(t.sh.invoke("hostkey_respond", Json{{"requestId", ev.payload["requestId"]}, {"accept", true}})));
  auto ended = t.wait_message(1, [](const std::vector<uint8_t>& m) {
    auto c = RdpTestShell::control(m);
    return c && ((*c)["type"] == "connected" || (*c)["type"] == "closed");
  }, 40s);
  ASSERT_TRUE(ended) << "the session neither opened nor ended";
  auto c = RdpTestShell::control(t.messages(1)[*ended]);
  EXPECT_EQ((*c)["type"].get<std::string>(), "connected") << c->dump();
  EXPECT_EQ(wire.silenced(), 1u);
  ASSERT_TRUE(succeeded(t.sh.invoke("rdp_close", Json{{"sessionId", "s1"}})));
  EXPECT_TRUE(t.wait_closed(1));
}
