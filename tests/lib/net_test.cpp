// connect_tcp against listeners started here on 127.0.0.1: a connect, a refused port (the last
// attempt's error), a name that does not resolve, and a deadline that passes first; the program's
// sockets opened, accepted and connected close-on-exec, and an accept that ends with its listener.
#include <gtest/gtest.h>

#include <fcntl.h>

#include "lib/net.hpp"
#include "support/run_task.hpp"
#include "tests/fixtures/net.hpp"

using namespace sk;
using namespace sk::testing;
using namespace std::chrono_literals;
using asio::ip::tcp;
using asio::ip::udp;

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

namespace {

bool close_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

struct Accepted {
  asio::error_code code;
  std::shared_ptr<tcp::socket> socket;
};

// accept_socket on the listener's strand, as a tunnel's accept loop runs it.
Task<Accepted> accept_task(std::shared_ptr<tcp::acceptor> acceptor) {
  auto socket = std::make_shared<tcp::socket>(acceptor->get_executor());
  auto code = co_await asio::co_spawn(acceptor->get_executor(), accept_socket(*acceptor, *socket), asio::use_awaitable);
  co_return Accepted{code, socket};
}

std::shared_ptr<tcp::acceptor> loopback_listener() {
  auto acceptor = std::make_shared<tcp::acceptor>(asio::make_strand(Runtime::get().io()));
  EXPECT_FALSE(listen_tcp(*acceptor, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0), 8));
  return acceptor;
}

}  // namespace

// Every socket these open is close-on-exec: the listener, the connection it accepts (one that was
// waiting before the accept began, and one that comes while it waits) and the one connect_tcp makes.
TEST(ProgramSockets, ListenersAcceptedAndConnectedSocketsAreCloseOnExec) {
  auto acceptor = loopback_listener();
  ASSERT_TRUE(acceptor->is_open());
  EXPECT_TRUE(close_on_exec(acceptor->native_handle()));
  const uint16_t port = acceptor->local_endpoint().port();

  auto waiting = connect("127.0.0.1", port, 5s);
  ASSERT_TRUE(waiting) << waiting.error().code.message();
  EXPECT_TRUE(close_on_exec(waiting->native_handle()));
  auto first = run_task(accept_task(acceptor));
  ASSERT_FALSE(first.code) << first.code.message();
  EXPECT_TRUE(close_on_exec(first.socket->native_handle()));
  EXPECT_EQ(first.socket->remote_endpoint().port(), waiting->local_endpoint().port());

  auto later = start_task(accept_task(acceptor));
  EXPECT_EQ(later.wait_for(200ms), std::future_status::timeout);
  auto second = connect("127.0.0.1", port, 5s);
  ASSERT_TRUE(second);
  auto accepted = later.get();
  ASSERT_FALSE(accepted.code) << accepted.code.message();
  EXPECT_TRUE(close_on_exec(accepted.socket->native_handle()));

  asio::io_context io;
  udp::socket datagrams(io);
  ASSERT_FALSE(open_socket(datagrams, udp::v4()));
  EXPECT_TRUE(close_on_exec(datagrams.native_handle()));
}

// A wait for a connection ends with operation_aborted once its listener is closed (a stopped tunnel).
TEST(ProgramSockets, AnAcceptEndsWhenItsListenerCloses) {
  auto acceptor = loopback_listener();
  auto pending = start_task(accept_task(acceptor));
  EXPECT_EQ(pending.wait_for(200ms), std::future_status::timeout);
  asio::post(acceptor->get_executor(), [acceptor] {
    asio::error_code ignored;
    acceptor->close(ignored);
  });
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(pending.get().code, asio::error::operation_aborted);
}
