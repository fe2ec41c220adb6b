// SFTP transfers through key re-exchanges started by the server (by bytes and by time) and by the
// client: the files arrive byte for byte and the session goes on.
#include "tests/files/sftp_fixture.hpp"
#include "tests/fixtures/rekey_cases.hpp"
#include "tests/support/command_checks.hpp"

using namespace sk;
using namespace sk::testing;

namespace {

class SftpRekey : public SftpTest, public ::testing::WithParamInterface<RekeyCase> {};

}  // namespace

// 48 MiB up and down with a re-exchange at about every megabyte.
TEST_P(SftpRekey, TransfersSurviveRekeys) {
  const RekeyCase& c = GetParam();
  ClientRekeyLimits limits(c);
  SftpServer server(dir("srv"), std::nullopt, c.server_limit);
  fs::create_directories(dir("remoto"));
  const size_t size = (48u << 20) + 7;
  write_random_file(dir("enviar.bin"), size, 5);
  const std::string want = sha256_of_file(dir("enviar.bin"));
  ASSERT_TRUE(succeeded(invoke("files_connect", {{"sessionId", "s1"}, {"connection", server.connection()}})));

  auto uploaded = transfer(
      "sftp_upload", {{"sessionId", "s1"}, {"local", dir("enviar.bin").string()}, {"remoteDir", dir("remoto").string()}});
  ASSERT_TRUE(uploaded) << uploaded.error();
  EXPECT_EQ(sha256_of_file(dir("remoto") / "enviar.bin"), want);
  size_t after_upload = server.sshd().key_exchanges();
  EXPECT_GT(after_upload, 20u);

  auto target = dir("recebido.bin");
  auto fetched = transfer(
      "sftp_download",
      {{"sessionId", "s1"}, {"remote", (dir("remoto") / "enviar.bin").string()}, {"local", target.string()}});
  ASSERT_TRUE(fetched) << fetched.error();
  EXPECT_EQ(*fetched, size);
  EXPECT_EQ(sha256_of_file(target), want);
  EXPECT_GT(server.sshd().key_exchanges(), after_upload + 20);
  // The session goes on.
  auto listed = list("s1", dir("remoto").string());
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed_names(listed), std::vector<std::string>{"enviar.bin"});
  EXPECT_TRUE(succeeded(invoke("files_disconnect", {{"sessionId", "s1"}})));
}

INSTANTIATE_TEST_SUITE_P(Starters, SftpRekey, rekey_starters(), rekey_case_name);
