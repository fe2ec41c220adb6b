// The connection's deadline bounds every step of an opening, not only the TCP connect: a server that
// accepts and then falls silent at any later step ends the attempt with the connect time-out text,
// and the attempt leaves no descriptor or thread behind.
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/fixtures/denying_rdp.hpp"
#include "tests/rdp/rdp_fixture.hpp"
#include "tests/support/command_checks.hpp"

using namespace sk;
using namespace std::chrono_literals;

namespace {

std::string rdp_json(uint16_t port, const std::string& security) {
  return R"({"host":"127.0.0.1","port":)" + std::to_string(port) + R"(,"security":")" + security + "\"}";
}

}  // namespace

TEST(RdpOpenLimit, AServerSilentAtAnyStepEndsTheOpeningAtTheConnectDeadline) {
  RdpTestShell t("open-limit");
  // Before anything is counted: the protocol library loaded and run once, through a certificate
  // question; and the shared runtime's timer machinery (three descriptors), which it makes with its
  // first timer, whenever a step first needs one.
  { asio::steady_timer first_timer(Runtime::get().io()); }
  {
    sk::testing::DenyingRdpServer warm("mcs");
    ASSERT_TRUE(t.open(rdp_json(warm.port(), "tls"), 1, "warm-up"));
    ASSERT_TRUE(t.answer_prompt(true)) << "no certificate prompt";
    ASSERT_TRUE(succeeded(t.sh.invoke("rdp_close", Json{{"sessionId", "warm-up"}})));
    ASSERT_TRUE(t.wait_closed(1, 20s));
  }
  struct Case {
    std::string step;
    std::string security;
    bool certificate_asked;
  };
  const std::vector<Case> cases = {
      {"request", "tls", false},  {"request", "rdp", false}, {"confirm", "tls", false},
      {"tls", "auto", false},     {"credssp", "nla", true},  {"mcs", "tls", true},
  };
  std::vector<std::unique_ptr<sk::testing::DenyingRdpServer>> servers;
  for (const auto& c : cases) servers.push_back(std::make_unique<sk::testing::DenyingRdpServer>(c.step));
  // Counted with the servers up: they hold their ends of the connections until the test is over.
  const auto [fds, threads] = settled_counts();

  // All at once: each waits out its own deadline while the others do.
  uint32_t channel = 10;
  for (size_t i = 0; i < cases.size(); ++i) {
    auto r = t.open(rdp_json(servers[i]->port(), cases[i].security), ++channel, "silent-" + std::to_string(i));
    ASSERT_TRUE(r) << r.error();
  }
  size_t questions = 0;
  for (const auto& c : cases) questions += c.certificate_asked;
  for (size_t i = 0; i < questions; ++i) ASSERT_TRUE(t.answer_prompt(true, 1 + i)) << "no certificate prompt";

  channel = 10;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].step + " / " + cases[i].security);
    // The connect time is 15 s; the time on a certificate question is given back.
    auto closed = t.wait_closed(++channel, 30s);
    if (!closed) {
      ADD_FAILURE() << "the opening did not end";
      continue;
    }
    EXPECT_EQ((*closed)["reason"], "tempo esgotado ao conectar em 127.0.0.1:" + std::to_string(servers[i]->port()));
    EXPECT_TRUE((*closed)["error"].get<bool>());
  }
  EXPECT_TRUE(back_to(fds, threads)) << "descriptors " << fds << " -> " << own_descriptor_count() << ", threads "
                                     << threads << " -> " << own_thread_count();
  EXPECT_TRUE(app_state().rdp_sessions.empty());
}
