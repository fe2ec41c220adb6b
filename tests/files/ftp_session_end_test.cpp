// The end of an FTP session while one of its operations waits on the server's reply or moves a
// file: the operation ends at once, and the connection it uses is closed between that operation's
// own steps, never beside them from the thread of the command that opened it, nor beside the thread
// that moves a transfer's bytes (the ThreadSanitizer run covers this file).
#include <future>

#include "tests/files/ftp_env.hpp"
#include "tests/support/command_checks.hpp"

using namespace sk;
using namespace sk::testing;

namespace {

class FtpSessionEnd : public FtpEnvTest {};

TEST_F(FtpSessionEnd, ADisconnectDuringASlowReplyEndsTheOperationAtOnce) {
  // A few rounds of each: a close from the wrong thread does not race the read every time.
  for (bool tls : {false, false, false, true, true, true}) {
    SCOPED_TRACE(tls ? "explicit TLS" : "clear text");
    OddFtpdOptions options = OddFtpdOptions().with_modes({"list-silent"});
    if (tls) options.with_tls();
    OddFtpd server(options);
    ASSERT_TRUE(succeeded(connect("s1", ftp_connection(server.port(), tls ? "explicit" : "none"))));
    auto stuck = std::async(std::launch::async, [&] { return list("s1", "/"); });
    ASSERT_TRUE(eventually([&] { return count_in(server.commands(), "MLSD") == 1; }, std::chrono::seconds(20)));
    EXPECT_TRUE(succeeded(invoke("files_disconnect", {{"sessionId", "s1"}})));
    ASSERT_EQ(stuck.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(error_of(stuck.get()), "FTP: a sessão foi encerrada");
  }
}

TEST_F(FtpSessionEnd, ADisconnectDuringAStalledTransferEndsItAtOnce) {
  // The default time limits: within this test only the disconnect ends the transfer. The disconnect
  // comes at once, while the first bytes still move, or once the server stands still.
  struct Case {
    std::string mode;
    bool upload;
    bool tls;
    int delay_ms;  // from the transfer command to the disconnect
  };
  std::vector<Case> cases;
  for (bool tls : {false, true})
    for (int delay : {0, 20, 400}) {
      cases.push_back({"retr-stall", false, tls, delay});
      cases.push_back({"stor-stall", true, tls, delay});
    }
  const auto source = root_ / "grande.bin";
  write_random_file(source, more_than_socket_buffers(), 6);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + (c.tls ? " explicit TLS" : " clear text") + ", " + std::to_string(c.delay_ms) + " ms");
    OddFtpdOptions options = OddFtpdOptions().with_modes({c.mode});
    if (c.tls) options.with_tls();
    OddFtpd server(options);
    write_random_file(server.root() / "lento.bin", 16u << 20, 5);
    ASSERT_TRUE(succeeded(connect("s1", ftp_connection(server.port(), c.tls ? "explicit" : "none"))));
    const auto target = root_ / "lento.bin";
    write_text(target, "versão antiga");
    Json args = c.upload ? Json{{"sessionId", "s1"}, {"local", source.string()}, {"remoteDir", "/"}}
                         : Json{{"sessionId", "s1"}, {"remote", "/lento.bin"}, {"local", target.string()}};
    const std::string command = c.upload ? "sftp_upload" : "sftp_download";
    auto stuck = std::async(std::launch::async, [&] { return transfer(command, args); });
    const char* verb = c.upload ? "STOR " : "RETR ";
    ASSERT_TRUE(eventually([&] { return count_in(server.commands(), verb) == 1; }, std::chrono::seconds(20)));
    std::this_thread::sleep_for(std::chrono::milliseconds(c.delay_ms));
    EXPECT_TRUE(succeeded(invoke("files_disconnect", {{"sessionId", "s1"}})));
    ASSERT_EQ(stuck.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(error_of(stuck.get()), "FTP: a sessão foi encerrada");
    EXPECT_EQ(count_in(server.commands(), verb), 1u) << server.commands();
    if (!c.upload) {
      EXPECT_EQ(read_text_file(target), "versão antiga");
      EXPECT_FALSE(std::filesystem::exists(target.string() + ".part"));
    }
  }
}

}  // namespace
