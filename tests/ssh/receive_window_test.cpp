// The server's window on a channel, as a real OpenSSH server sees it: how far its writer gets past
// what was read.
#include "tests/ssh/ssh_fixture.hpp"

#include <fstream>

#include "ssh/receive_window.hpp"

using namespace sk;
using namespace sk::testing;

namespace {

// Takes what comes with the first delivery, then refuses everything: the server's writer gets no
// further than one widening of the window past that.
class FirstDeliveryOnly final : public SshChannelSink {
 public:
  size_t on_data(const uint8_t*, size_t len, bool) override {
    if (taken_ > 0) return 0;
    taken_ = len;
    return len;
  }
  void on_closed() override {}
  size_t taken() const { return taken_; }

 private:
  std::atomic<size_t> taken_{0};
};

}  // namespace

// A terminal's channel gets the narrowed window: a server whose output is not read gets no more than
// that window past what was taken, where libssh's own lets it run 1,280,000 bytes ahead.
TEST_F(SshTest, ATerminalsChannelLetsTheServerRunOnlyTheNarrowedWindowAhead) {
  Sshd server(test_root() / "window", {.root_password = kRootPassword});
  auto client = connect(connection(server.port(), password_auth()), password(kRootPassword));
  ASSERT_TRUE(client) << client.error().display();
  struct Case {
    const char* what;
    ReceiveWindow window;
    long long at_least, at_most;  // what the server's writer gets past what was taken
  };
  // Beyond the window: the pipe between the command and the server (64 KiB) and the server's own
  // read in progress.
  const long long slack = 160 * 1024;
  const Case cases[] = {
      {"libssh's window", ReceiveWindow::Library, kLibsshChannelWindow - 64'000, kLibsshChannelWindow + slack},
      {"narrowed", ReceiveWindow::Narrowed, kNarrowedChannelWindow - 64'000, kNarrowedChannelWindow + slack},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string pid_file = (test_root() / "window" / "head.pid").string();
    std::filesystem::remove(pid_file);
    auto sink = std::make_shared<FirstDeliveryOnly>();
    struct Run {
      static Task<void> go(std::shared_ptr<SshClient> client, std::shared_ptr<SshChannelSink> sink, ReceiveWindow window,
                           std::string command, std::promise<Result<std::shared_ptr<SshChannel>>>* out) {
        auto ch = co_await client->open_session(sink, {}, window);
        if (ch) {
          auto started = co_await (*ch)->request_exec(command);
          if (!started) ch = fail(started.error());
        }
        out->set_value(std::move(ch));
      }
    };
    std::promise<Result<std::shared_ptr<SshChannel>>> p;
    auto opened = p.get_future();
    spawn_task(Run::go(*client, sink, c.window, "echo $$ > " + pid_file + "; exec head -c 50000000 /dev/zero", &p));
    auto channel = opened.get();
    ASSERT_TRUE(channel) << channel.error().display();

    // Until the writer stops.
    const long long written = written_once_stopped(pid_file);
    ASSERT_GT(written, 0) << "the command never wrote, ran to its end, or did not stop";
    const long long ahead = written - (long long)sink->taken();
    EXPECT_GE(ahead, c.at_least);
    EXPECT_LE(ahead, c.at_most);
    (*channel)->close();
  }
}
