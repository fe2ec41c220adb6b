// Standard RDP security against a real xrdp (security_layer=rdp) at each crypt level.
#include <gtest/gtest.h>

#include "rdp/standard_security/frame_translator.hpp"
#include "tests/fixtures/shadow_rdp.hpp"
#include "tests/fixtures/tcp_recorder.hpp"
#include "tests/fixtures/xrdp.hpp"
#include "tests/rdp/rdp_fixture.hpp"
#include "tests/support/command_checks.hpp"

using namespace sk;
using namespace std::chrono_literals;

namespace {

// The security word is pasted in unescaped, so it must hold no quotes or backslashes. The port is
// a parameter so that a test can point the client at a recorder placed in front of the server.
std::string rdp_json(uint16_t port, const std::string& security) {
  return R"({"host":"127.0.0.1","port":)" + std::to_string(port) + R"(,"security":")" + security + "\"}";
}

// Takes a message of kind 2 as a 9-byte header followed by 4-byte pixels, and looks for a pixel
// that differs from the first. Two pixels are the least that can differ, hence the minimum of 17
// bytes. A rectangle filled with one colour returns false, so a blank screen does not pass for a
// login screen.
bool non_uniform_rect(const std::vector<uint8_t>& m) {
  if (m.size() < 9 + 8 || m[0] != 2) return false;
  for (size_t i = 9 + 4; i + 4 <= m.size(); i += 4)
    if (!std::equal(m.begin() + 9, m.begin() + 13, m.begin() + ptrdiff_t(i))) return true;
  return false;
}

size_t rect_count(const std::vector<std::vector<uint8_t>>& ms) {
  size_t n = 0;
  for (auto& m : ms)
    if (!m.empty() && m[0] == 2) ++n;
  return n;
}

// Answers the trust prompt of the server key and checks what it shows.
void answer_key_prompt(RdpTestShell& t, uint16_t port, bool accept, size_t skip = 0) {
  RecordedEvent ev;
  // A fatal assertion leaves this helper but not the calling test, which carries on with its next
  // step.
  ASSERT_TRUE(t.sh.wait_event("ssh://hostkey", 40s, &ev, skip)) << "no key prompt";
  EXPECT_EQ(ev.payload["kind"], "rdp");
  EXPECT_EQ(ev.payload["host"], "127.0.0.1");
  EXPECT_EQ(ev.payload["port"], port);
  EXPECT_EQ(ev.payload["algorithm"], "X.509");
  // rfind with position 0 is a prefix test: it yields 0 when the text starts with SHA256: and npos
  // otherwise.
  EXPECT_EQ(ev.payload["fingerprint"].get<std::string>().rfind("SHA256:", 0), 0u);
  // The requestId from the event is sent back so that the answer belongs to this prompt.
  auto r = t.sh.invoke("hostkey_respond", Json{{"requestId", ev.payload["requestId"]}, {"accept", accept}});
  ASSERT_TRUE(r) << r.error();
}

}  // namespace

class XrdpStandardSecurity : public ::testing::TestWithParam<const char*> {};

TEST_P(XrdpStandardSecurity, LoginScreenAndInputsAcrossTheKeyUpdate) {
  sk::testing::XrdpServer xrdp("rdp", GetParam());
  RdpTestShell t(std::string("legacy-") + GetParam());
  ASSERT_TRUE(t.open(rdp_json(xrdp.port(), "rdp"), 1, "s1", 800, 600));
  answer_key_prompt(t, xrdp.port(), true);
  auto connected = t.wait_control(1, "connected");
  ASSERT_TRUE(connected) << "not connected; xrdp log: " << xrdp.log_path();
  EXPECT_EQ((*connected)["width"], 800);
  ASSERT_TRUE(t.wait_message(1, non_uniform_rect)) << "no login screen";

  // 4,200 input PDUs: the client-to-server key is updated after the 4,096th.
  int batches = std::getenv("SK_BATCHES") ? std::atoi(std::getenv("SK_BATCHES")) : 21;
  // 21 batches of 200 moves make 4,200 events, past the update at 4,096. With SK_BATCHES=20 it
  // would be 4,000, and the typing below would run before any update.
  for (int batch = 0; batch < batches; ++batch) {
    Json events = Json::array();
    // x runs from 100 to 149 and starts again, and y moves down one row per batch, so no two moves
    // in a row have the same position.
    for (int k = 0; k < 200; ++k) events.push_back({{"type", "move"}, {"x", 100 + (k % 50)}, {"y", 100 + batch}});
    ASSERT_TRUE(t.input("s1", events));
  }
  std::this_thread::sleep_for(1s);
  // Counted after the pause, so that drawing still on its way from the moves has time to arrive
  // and is less likely to be taken for the effect of the keys.
  size_t before = rect_count(t.messages(1));
  // Typing into the login box still changes the screen: the server decrypts what we send.
  Json keys = Json::array();
  for (int code : {0x2D, 0x15, 0x2C, 0x11}) {  // x y z w
    keys.push_back({{"type", "key"}, {"code", code}, {"down", true}});
    keys.push_back({{"type", "key"}, {"code", code}, {"down", false}});
  }
  ASSERT_TRUE(t.input("s1", keys));
  // The predicate ignores the message it is given and recounts the whole list, so rectangles from
  // before the typing cannot satisfy it.
  auto more = t.wait_message(1, [&](const std::vector<uint8_t>&) { return rect_count(t.messages(1)) > before; }, 20s);
  EXPECT_TRUE(more) << "typing after the key update changed nothing";
  auto ms = t.messages(1);
  for (auto& m : ms) {
    // A closed message at this point means the session ended during the input. The scan has to
    // come before rdp_close, which leads to a closed message of its own.
    auto c = RdpTestShell::control(m);
    if (c) {
      EXPECT_NE((*c)["type"], "closed") << c->dump();
    }
  }

  ASSERT_TRUE(succeeded(t.sh.invoke("rdp_close", Json{{"sessionId", "s1"}})));
  auto closed = t.wait_closed(1);
  ASSERT_TRUE(closed);
}

// The level none is left out because the client refuses it; NoEncryptionNeverSendsThePassword
// covers that case.
INSTANTIATE_TEST_SUITE_P(CryptLevels, XrdpStandardSecurity, ::testing::Values("low", "medium", "high"));

TEST(XrdpStandardSecurityPrompt, RejectedKeyEndsTheSession) {
  sk::testing::XrdpServer xrdp("rdp", "high");
  RdpTestShell t("legacy-reject");
  ASSERT_TRUE(t.open(rdp_json(xrdp.port(), "rdp"), 1));
  answer_key_prompt(t, xrdp.port(), false);
  auto closed = t.wait_closed(1);
  ASSERT_TRUE(closed);
  // The text shown to the user is compared in full, so a change of wording in the client must be
  // repeated here.
  EXPECT_EQ((*closed)["reason"], "chave do servidor rejeitada");
  EXPECT_EQ((*closed)["error"], true);
}

// The server runs with the rdp security layer, so a key prompt followed by a drawn screen shows
// that auto settled on standard security.
TEST(XrdpStandardSecurityPrompt, AutoFallsBackToStandardSecurity) {
  sk::testing::XrdpServer xrdp("rdp", "high");
  RdpTestShell t("legacy-auto");
  ASSERT_TRUE(t.open(rdp_json(xrdp.port(), "auto"), 1));
  answer_key_prompt(t, xrdp.port(), true);
  ASSERT_TRUE(t.wait_control(1, "connected"));
  ASSERT_TRUE(t.wait_message(1, non_uniform_rect));
  ASSERT_TRUE(succeeded(t.sh.invoke("rdp_close", Json{{"sessionId", "s1"}})));
  ASSERT_TRUE(t.wait_closed(1));
}

TEST(XrdpStandardSecurityPrompt, TlsOnlyRefusesAStandardSecurityServer) {
  sk::testing::XrdpServer xrdp("rdp", "high");
  RdpTestShell t("legacy-tls-only");
  ASSERT_TRUE(t.open(rdp_json(xrdp.port(), "tls"), 1));
  auto closed = t.wait_closed(1);
  ASSERT_TRUE(closed);
  // No key prompt is answered here: the client has to end the session by itself, with a text that
  // names the setting to change.
  EXPECT_EQ((*closed)["reason"],
            "este servidor só aceita a segurança RDP antiga (sem TLS): em Avançado → Segurança, use Automático ou "
            "Somente RDP antigo");
  EXPECT_TRUE(t.sh.events().empty() || t.sh.events().front().event != "ssh://hostkey");
}

namespace {
// The password as the Client Info PDU carries it (UTF-16LE), and as plain text.
void expect_password_never_sent(const sk::testing::TcpRecorder& wire, const std::string& password) {
  std::string wide;
  // A zero byte after each character gives UTF-16LE for ASCII text alone: "se" becomes 73 00 65
  // 00. A password with other characters would need a real conversion.
  for (char c : password) wide += std::string{c, '\0'};
  std::string sent = wire.client_bytes();
  // Without this check an empty recording would pass both searches below and prove nothing.
  EXPECT_GT(sent.size(), 100u) << "the connection never reached the server";
  EXPECT_EQ(sent.find(wide), std::string::npos) << "the password left in UTF-16LE";
  EXPECT_EQ(sent.find(password), std::string::npos) << "the password left as plain text";
}
}  // namespace

TEST(XrdpStandardSecurityPrompt, NoEncryptionNeverSendsThePassword) {
  sk::testing::XrdpServer xrdp("rdp", "none");
  sk::testing::TcpRecorder wire(xrdp.port());
  RdpTestShell t("legacy-none");
  ASSERT_TRUE(t.open(rdp_json(wire.port(), "rdp"), 1, "s1", 800, 600, Json{{"password", "segredo-xyz"}}));
  auto closed = t.wait_closed(1, std::chrono::seconds(20));
  // Checked before the assertion on closed, so that a session that never closes is still searched
  // for the password.
  expect_password_never_sent(wire, "segredo-xyz");
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["reason"], sk::rdp::kNoEncryptionText);
  EXPECT_EQ((*closed)["error"], true);
  for (auto& e : t.sh.events()) EXPECT_NE(e.event, "ssh://hostkey");
}

// freerdp-shadow with /sec:rdp selects standard security without encryption: the session ends before
// the Client Info PDU (which carries the password) could leave.
TEST(ShadowStandardSecurity, UnencryptedServerIsRefused) {
  sk::testing::ShadowRdpServer shadow;
  sk::testing::TcpRecorder wire(shadow.port());
  RdpTestShell t("legacy-shadow");
  // The client is given the recorder's port, not the server's, so what it sends is captured on the
  // way.
  ASSERT_TRUE(t.open(rdp_json(wire.port(), "rdp"), 1, "s1", 800, 600, Json{{"password", "segredo-xyz"}}));
  auto closed = t.wait_closed(1, std::chrono::seconds(20));
  expect_password_never_sent(wire, "segredo-xyz");
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["reason"], sk::rdp::kNoEncryptionText);
  for (auto& e : t.sh.events()) EXPECT_NE(e.event, "ssh://hostkey");
}
