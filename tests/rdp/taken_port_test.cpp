// The test RDP servers start on another port when the one chosen for them was taken before they bound
// it (here by a listener of the test's own, which would also answer a check of the port alone).
#include <gtest/gtest.h>

#include "tests/fixtures/denying_rdp.hpp"
#include "tests/fixtures/shadow_rdp.hpp"
#include "tests/fixtures/xrdp.hpp"

using namespace sk::testing;

TEST(TestServers, RdpServersStartOnAnotherPortWhenTheirsIsTaken) {
  std::optional<XrdpServer> xrdp;
  std::optional<ShadowRdpServer> shadow;
  std::optional<DenyingRdpServer> denying;
  expect_started_past_a_taken_port("xrdp", [&] { return xrdp.emplace("tls").port(); });
  expect_started_past_a_taken_port("freerdp-shadow-cli", [&] { return shadow.emplace().port(); });
  expect_started_past_a_taken_port("denying_rdp_server.py", [&] { return denying.emplace().port(); });
}
