// The end of an FTP session while one of its operations waits on the server's reply: the operation
// ends at once, and the control connection it reads is closed between that operation's own steps,
// never beside them from the thread of the command that opened it (the ThreadSanitizer run covers
// this file).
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

}  // namespace
