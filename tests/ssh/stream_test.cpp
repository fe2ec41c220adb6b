// A channel of a connection as a byte stream.
#include "tests/ssh/ssh_fixture.hpp"

#include "ssh/stream.hpp"

using namespace sk;
using namespace sk::testing;

// Opens the sftp subsystem as a byte stream from a coroutine, sends one handshake packet and
// passes the reply's type, or the step that failed, back to the test thread through a promise.
TEST_F(SshTest, ChannelAsByteStream) {
  Sshd server(test_root() / "stream", {.root_password = kRootPassword});
  auto client = connect(connection(server.port(), password_auth()), password(kRootPassword));
  ASSERT_TRUE(client) << client.error().display();
  struct Run {
    static Task<void> go(std::shared_ptr<SshClient> c, std::promise<std::string>* out) {
      auto stream = co_await SshStream::open_subsystem(c, "sftp");
      if (!stream) {
        out->set_value("open: " + stream.error().display());
        co_return;
      }
      // SSH_FXP_INIT version 3; the server answers SSH_FXP_VERSION (type 2).
      std::vector<uint8_t> init = {0, 0, 0, 5, 1, 0, 0, 0, 3};
      auto w = co_await (*stream)->write_all(init);
      if (!w) {
        out->set_value("write: " + w.error().display());
        co_return;
      }
      std::vector<uint8_t> got, buf;
      // A read may bring only part of the reply, so pieces add up until the four length bytes and
      // the type byte, got[4], are there.
      while (got.size() < 5) {
        auto r = co_await (*stream)->read_some(buf, 64);
        if (!r || buf.empty()) break;
        got.insert(got.end(), buf.begin(), buf.end());
      }
      (*stream)->close();
      out->set_value(got.size() >= 5 ? "type " + std::to_string(got[4]) : "short reply");
    }
  };
  std::promise<std::string> p;
  auto f = p.get_future();
  // The coroutine holds a bare pointer to p, so f.get() must block here until one of its paths
  // sets the value.
  spawn_task(Run::go(*client, &p));
  EXPECT_EQ(f.get(), "type 2");
}
