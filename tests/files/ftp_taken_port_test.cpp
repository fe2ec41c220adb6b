// The test FTP servers start on another port when the one chosen for them was taken before they bound
// it (here by a listener of the test's own, which would also answer a check of the port alone). Their
// passive ports are their own choice: the kernel's (pyftpdlib, proftpd) or drawn again by the server
// when one is in use (vsftpd, pure-ftpd).
#include <gtest/gtest.h>

#include "tests/fixtures/ftp_servers.hpp"

using namespace sk::testing;

TEST(TestServers, FtpServersStartOnAnotherPortWhenTheirsIsTaken) {
  std::optional<Vsftpd> vsftpd;
  std::optional<OddFtpd> odd;
  std::optional<Proftpd> proftpd;
  std::optional<PureFtpd> pure;
  expect_started_past_a_taken_port("vsftpd", [&] { return vsftpd.emplace(FtpTls::None).port(); });
  expect_started_past_a_taken_port("odd_ftpd.py", [&] { return odd.emplace().port(); });
  expect_started_past_a_taken_port("proftpd", [&] { return proftpd.emplace().port(); });
  expect_started_past_a_taken_port("pure-ftpd", [&] { return pure.emplace().port(); });
}
