// The test SSH servers start on another port when the one chosen for them was taken before they bound
// it (here by a listener of the test's own, which would also answer a check of the port alone).
#include "tests/fixtures/flood_sshd.hpp"
#include "tests/fixtures/tinysshd.hpp"
#include "tests/ssh/ssh_fixture.hpp"

using namespace sk::testing;

TEST(TestServers, SshServersStartOnAnotherPortWhenTheirsIsTaken) {
  fs::path dir = test_root() / "taken-port";
  fs::create_directories(dir);
  keygen(dir / "id", "ed25519");
  std::optional<Sshd> sshd;
  std::optional<OddSshd> odd;
  std::optional<FloodSshd> flood;
  std::optional<Tinysshd> tiny;
  expect_started_past_a_taken_port("sshd", [&] { return sshd.emplace(dir / "sshd", Sshd::Options{}).port(); });
  expect_started_past_a_taken_port("odd_sshd.py", [&] { return odd.emplace(dir / "odd", dir / "id.pub", "ssh-ed25519").port(); });
  expect_started_past_a_taken_port("flood_sshd.py", [&] { return flood.emplace(dir / "flood", FloodSshd::Options{}).port(); });
  expect_started_past_a_taken_port("tinysshd", [&] { return tiny.emplace(dir / "tiny", dir / "id.pub").port(); });
}
