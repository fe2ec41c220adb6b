// connect_tcp against listeners started here on 127.0.0.1: a connect, a refused port (the last
// attempt's error), a name that does not resolve, and a deadline that passes first.
#include <gtest/gtest.h>

#include "lib/net.hpp"
#include "support/run_task.hpp"
#include "tests/fixtures/net.hpp"

using namespace sk;
using namespace sk::testing;
using namespace std::chrono_literals;
using asio::ip::tcp;

namespace {
using Connected = tl::expected<tcp::socket, TcpConnectError>;

// (A socket has no empty state; the future of a task needs one.)
Task<std::optional<Connected>> connect_task(std::string host, uint16_t port, SteadyTime deadline) {
  auto r = co_await connect_tcp(std::move(host), port, deadline);
  co_return std::optional<Connected>(std::move(r));
}

Connected connect(std::string host, uint16_t port, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  return std::move(*run_task(connect_task(std::move(host), port, deadline)));
}

}  // namespace

TEST(ConnectTcp, ConnectsToAListener) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  uint16_t port = acceptor.local_endpoint().port();
  auto r = connect("127.0.0.1", port, 5s);
  ASSERT_TRUE(r) << r.error().code.message();
  EXPECT_EQ(r->remote_endpoint().port(), port);
  tcp::no_delay nd;
  r->get_option(nd);
  EXPECT_TRUE(nd.value());
}

TEST(ConnectTcp, RefusedGivesTheLastAttemptsError) {
  RefusingPort refusing;
  auto r = connect("127.0.0.1", refusing.port(), 5s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, TcpConnectError::Kind::Connect);
  EXPECT_EQ(r.error().code, asio::error::connection_refused);
}

TEST(ConnectTcp, ANameThatDoesNotResolve) {
  // A label longer than a name may hold: the resolver refuses it before any query leaves the machine.
  auto r = connect(std::string(70, 'x') + ".invalid", 1, 10s);
  ASSERT_FALSE(r);
  ASSERT_EQ(r.error().kind, TcpConnectError::Kind::Resolve);
  // Both wordings are there: the resolver's own and Asio's.
  EXPECT_FALSE(r.error().resolver_text.empty());
  EXPECT_EQ(r.error().code, asio::error::host_not_found);
}

TEST(ConnectTcp, TheDeadlinePassesFirst) {
  // A listener whose backlog is full never completes a further handshake: the connect hangs.
  asio::io_context io;
  tcp::acceptor acceptor(io);
  acceptor.open(tcp::v4());
  acceptor.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  acceptor.listen(0);
  uint16_t port = acceptor.local_endpoint().port();
  std::vector<tcp::socket> fillers;
  bool hangs = false;
  for (int i = 0; i < 8 && !hangs; ++i) {
    auto r = connect("127.0.0.1", port, 200ms);
    if (!r && r.error().kind == TcpConnectError::Kind::TimedOut) hangs = true;
    else if (r) fillers.push_back(std::move(*r));
  }
  EXPECT_TRUE(hangs);
  EXPECT_EQ(connect_timeout_text("Host.Example ", 3389), "tempo esgotado ao conectar em Host.Example :3389");
}
