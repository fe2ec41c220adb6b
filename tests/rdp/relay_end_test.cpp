// The relay's end when the relay finds it on its first look, before it waits for anything: a Close
// queued, or the input channel already ended, while the session was still opening (between the
// certificate answer and the relay's start). The relay must end at once; it used to wait forever,
// with the session's thread and the library's connecting thread left behind.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "rdp/input.hpp"
#include "rdp/messages.hpp"
#include "rdp/protocol_library.hpp"
#include "rdp/relay.hpp"
#include "rdp/session_params.hpp"

using namespace sk;
using namespace std::chrono_literals;

TEST(RdpRelay, AnEndFoundBeforeTheRelayFirstWaitsEndsItAtOnce) {
  auto library = load_rdp_protocol_library();
  ASSERT_TRUE(library) << library.error();
  struct Case {
    std::string what;
    std::function<void(RdpInputs&)> before;
  };
  const std::vector<Case> cases = {
      {"a Close already queued", [](RdpInputs& in) { in.push(Input{}); }},
      {"the input channel already ended", [](RdpInputs& in) { in.close(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Left undestroyed when the relay does not end: its frame would wait on the library's thread.
    auto* ctx_owner = new asio::io_context(1);
    auto& ctx = *ctx_owner;
    // The server's end: a connection that never answers.
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    auto server = std::make_unique<LocalStream>(
        LocalStream::socket_type(ctx.get_executor(), asio::local::stream_protocol(), fds[0]));
    RdpSessionParams params;
    params.host = "127.0.0.1";
    params.port = 3389;
    params.width = 1024;
    params.height = 768;
    params.library = *library;
    RelayParams relay;
    relay.selected_protocol = kProtoSsl;
    relay.client_address = "127.0.0.1";
    relay.connect_deadline = ConnectDeadline{std::chrono::steady_clock::now() + 60s, "past the deadline"};
    auto inputs = make_mailbox<Input>();
    c.before(*inputs);
    auto messages = make_mailbox<UiMessage>();
    UiSender ui(messages);

    std::optional<SessionEnd> end;
    asio::co_spawn(ctx, run_relay(params, relay, std::move(server), {}, nullptr, inputs.get(), &ui),
                   [&](std::exception_ptr e, SessionEnd r) {
                     EXPECT_FALSE(e);
                     end = std::move(r);
                   });
    ctx.run_for(20s);
    ::close(fds[1]);
    ASSERT_TRUE(end) << "the relay did not end";
    delete ctx_owner;
    EXPECT_TRUE(end->failed);
    EXPECT_EQ(end->text, kCancelledText);
  }
}
