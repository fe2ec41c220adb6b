// Sessions against a real xrdp (TLS, its login screen) on 127.0.0.1.
#include <gtest/gtest.h>

#include <set>

#include "hostkey/trust_store.hpp"
#include "rdp/open.hpp"
#include "tests/fixtures/reference_fingerprints.hpp"
#include "tests/fixtures/xrdp.hpp"
#include "tests/rdp/rdp_fixture.hpp"
#include "tests/support/command_checks.hpp"

using namespace sk;

namespace {

// Answers the next trust prompt; returns its payload.
std::optional<Json> answer_prompt(RdpTestShell& t, bool accept, size_t skip = 0) {
  RecordedEvent ev;
  if (!t.sh.wait_event("ssh://hostkey", std::chrono::seconds(30), &ev, skip)) return std::nullopt;
  auto r = t.sh.invoke("hostkey_respond", Json{{"requestId", ev.payload["requestId"]}, {"accept", accept}});
  EXPECT_TRUE(r) << (r ? "" : r.error());
  return ev.payload;
}

bool rect_not_uniform(const std::vector<uint8_t>& m) {
  if (m.size() < 9 + 8 || m[0] != 2) return false;
  for (size_t i = 9 + 4; i + 4 <= m.size(); i += 4)
    if (std::memcmp(&m[9], &m[i], 3) != 0) return true;
  return false;
}

size_t count_kind(const std::vector<std::vector<uint8_t>>& ms, uint8_t kind) {
  size_t n = 0;
  for (auto& m : ms)
    if (!m.empty() && m[0] == kind) ++n;
  return n;
}

}  // namespace

TEST(RdpXrdp, TlsSessionPaintsTypesResizesAndCloses) {
  RdpTestShell t("xrdp-tls");
  sk::testing::XrdpServer xrdp("tls");
  std::string cfg = R"({"host":"127.0.0.1","security":"tls","port":)" + std::to_string(xrdp.port()) + "}";
  ASSERT_TRUE(t.open(cfg, 1, "tls-1", 1024, 768));

  auto prompt = answer_prompt(t, true);
  ASSERT_TRUE(prompt);
  EXPECT_EQ((*prompt)["kind"], "rdp");
  EXPECT_EQ((*prompt)["host"], "127.0.0.1");
  EXPECT_EQ((*prompt)["algorithm"], "X.509");
  // The SHA-256 of the server's certificate, as openssl computes it for the file xrdp serves.
  EXPECT_EQ((*prompt)["fingerprint"], sk::testing::openssl_certificate_fingerprint(xrdp.certificate_path()));

  auto connected = t.wait_control(1, "connected");
  ASSERT_TRUE(connected) << "messages: " << t.messages(1).size();
  EXPECT_EQ((*connected)["width"], 1024);
  EXPECT_EQ((*connected)["height"], 768);
  // The "cert" event never reaches the interface.
  for (auto& m : t.messages(1)) {
    auto c = RdpTestShell::control(m);
    if (c) {
      EXPECT_NE((*c)["type"], "cert");
    }
  }
  // The login screen: a rectangle whose pixels are not all one colour, and a pointer image.
  ASSERT_TRUE(t.wait_message(1, rect_not_uniform));
  ASSERT_TRUE(t.wait_message(1, [](const std::vector<uint8_t>& m) {
    if (m.size() < 9 || m[0] != 3) return false;
    uint16_t w = uint16_t(m[1] | (m[2] << 8)), h = uint16_t(m[3] | (m[4] << 8));
    return m.size() == 9 + size_t(w) * h * 4;
  }));
  for (auto& m : t.messages(1)) {
    if (m[0] != 2) continue;
    uint16_t x = uint16_t(m[1] | (m[2] << 8)), y = uint16_t(m[3] | (m[4] << 8));
    uint16_t w = uint16_t(m[5] | (m[6] << 8)), h = uint16_t(m[7] | (m[8] << 8));
    ASSERT_EQ(m.size(), 9 + size_t(w) * h * 4);
    ASSERT_LE(x + w, 1024);
    ASSERT_LE(y + h, 768);
    for (size_t i = 9 + 3; i < m.size(); i += 4) ASSERT_EQ(m[i], 0xFF);
  }

  // Typing into the login box changes the screen: key strokes alone, once the screen has gone quiet,
  // so nothing but the typed letters can repaint it.
  ASSERT_TRUE(t.wait_until_quiet(1)) << "the login screen keeps repainting by itself";
  size_t before = count_kind(t.messages(1), 2);
  Json keys = Json::array();
  for (uint8_t code : {0x1E, 0x30, 0x2E, 0x20}) {
    keys.push_back({{"type", "key"}, {"code", code}, {"down", true}});
    keys.push_back({{"type", "key"}, {"code", code}, {"down", false}});
  }
  ASSERT_TRUE(t.input("tls-1", keys));
  ASSERT_TRUE(t.wait_message(1, [&](const std::vector<uint8_t>&) { return count_kind(t.messages(1), 2) > before; }))
      << "no screen change after typing";

  // The other inputs and a resize request are taken without ending the session (the clean close
  // below shows it is still up). xrdp's login screen opens no display-control channel, so it keeps
  // its size.
  Json others = Json::array({{{"type", "move"}, {"x", 5000}, {"y", 5000}},
                             {{"type", "wheel"}, {"x", 1}, {"y", 1}, {"delta", -300}},
                             {{"type", "sync"}, {"num", true}},
                             {{"type", "releaseAll"}},
                             {{"type", "resize"}, {"width", 801}, {"height", 600}}});
  ASSERT_TRUE(t.input("tls-1", others));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  for (auto& m : t.messages(1)) {
    auto c = RdpTestShell::control(m);
    if (c) {
      EXPECT_NE((*c)["type"], "closed") << c->dump();
    }
    if (c && (*c)["type"] == "resized") {
      EXPECT_EQ((*c)["width"], 800) << c->dump();
    }
  }

  // Close: exactly one "closed", last, and the entry is gone.
  ASSERT_TRUE(succeeded(t.sh.invoke("rdp_close", Json{{"sessionId", "tls-1"}})));
  auto closed = t.wait_closed(1);
  ASSERT_TRUE(closed);
  EXPECT_FALSE((*closed)["error"].get<bool>()) << closed->dump();
  EXPECT_TRUE(app_state().rdp_sessions.empty());
}

TEST(RdpXrdp, CertificateRejectedOrClosedWhileAsked) {
  RdpTestShell t("xrdp-reject");
  sk::testing::XrdpServer xrdp("negotiate");
  std::string cfg = R"({"host":"127.0.0.1","port":)" + std::to_string(xrdp.port()) + "}";

  ASSERT_TRUE(t.open(cfg, 1, "rej-1"));
  ASSERT_TRUE(answer_prompt(t, false));
  auto closed = t.wait_closed(1);
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["reason"], "certificado do servidor rejeitado");
  EXPECT_TRUE((*closed)["error"].get<bool>());

  // A Close while the question is open ends the attempt the same way.
  ASSERT_TRUE(t.open(cfg, 2, "rej-2"));
  RecordedEvent ev;
  ASSERT_TRUE(t.sh.wait_event("ssh://hostkey", std::chrono::seconds(30), &ev, 1));
  ASSERT_TRUE(succeeded(t.sh.invoke("rdp_close", Json{{"sessionId", "rej-2"}})));
  closed = t.wait_closed(2);
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["reason"], "certificado do servidor rejeitado");
}

TEST(RdpXrdp, PromptTimeoutCountsAsRejection) {
  set_hostkey_prompt_timeout(std::chrono::milliseconds(300));
  RdpTestShell t("xrdp-timeout");
  sk::testing::XrdpServer xrdp("tls");
  std::string cfg = R"({"host":"127.0.0.1","security":"tls","port":)" + std::to_string(xrdp.port()) + "}";
  ASSERT_TRUE(t.open(cfg, 1, "to-1"));
  auto closed = t.wait_closed(1);
  set_hostkey_prompt_timeout(std::chrono::seconds(120));
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["reason"], "certificado do servidor rejeitado");
}

// The user's time on the certificate question is not the server's: with a connect time of 2 s and
// the question answered after about 3 s, the session opens.
TEST(RdpXrdp, TimeOnTheCertificateQuestionIsGivenBack) {
  struct ShortConnectTime {
    std::chrono::seconds saved = rdp_connect_time();
    ShortConnectTime() { set_rdp_connect_time(std::chrono::seconds(8)); }
    ~ShortConnectTime() { set_rdp_connect_time(saved); }
  } short_time;
  RdpTestShell t("xrdp-slow-answer");
  sk::testing::XrdpServer xrdp("tls");
  std::string cfg = R"({"host":"127.0.0.1","security":"tls","port":)" + std::to_string(xrdp.port()) + "}";
  ASSERT_TRUE(t.open(cfg, 1, "slow-1"));
  RecordedEvent ev;
  ASSERT_TRUE(t.sh.wait_event("ssh://hostkey", std::chrono::seconds(30), &ev));
  // Longer than the whole connect time, with room left for a loaded machine before and after.
  std::this_thread::sleep_for(std::chrono::seconds(10));
  ASSERT_TRUE(succeeded(t.sh.invoke("hostkey_respond", Json{{"requestId", ev.payload["requestId"]}, {"accept", true}})));
  auto ended = t.wait_message(1, [](const std::vector<uint8_t>& m) {
    auto c = RdpTestShell::control(m);
    return c && ((*c)["type"] == "connected" || (*c)["type"] == "closed");
  });
  ASSERT_TRUE(ended) << "the session neither opened nor ended";
  auto c = RdpTestShell::control(t.messages(1)[*ended]);
  EXPECT_EQ((*c)["type"].get<std::string>(), "connected") << c->dump();
  ASSERT_TRUE(succeeded(t.sh.invoke("rdp_close", Json{{"sessionId", "slow-1"}})));
  EXPECT_TRUE(t.wait_closed(1));
}

TEST(RdpXrdp, NlaOnlyAgainstTlsOnlyServer) {
  RdpTestShell t("xrdp-nla");
  sk::testing::XrdpServer xrdp("tls");
  std::string cfg = R"({"host":"127.0.0.1","security":"nla","port":)" + std::to_string(xrdp.port()) + "}";
  ASSERT_TRUE(t.open(cfg, 1, "nla-1"));
  auto closed = t.wait_closed(1);
  ASSERT_TRUE(closed);
  EXPECT_TRUE((*closed)["error"].get<bool>());
  EXPECT_EQ((*closed)["reason"], "o servidor exige TLS: em Avançado → Segurança, use Automático") << closed->dump();
}
