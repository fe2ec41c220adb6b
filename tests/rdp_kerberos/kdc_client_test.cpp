// The KDC network client against one-shot TCP and UDP servers on 127.0.0.1.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "rdp/kerberos/kdc_client.hpp"
#include "tests/fixtures/krb5kdc.hpp"
#include "tests/fixtures/net.hpp"
#include "support/run_task.hpp"

using namespace sk;
using namespace sk::rdp;
using sk::testing::run_task;
using namespace std::chrono_literals;

namespace {

// Exercises the KDC client over real loopback sockets, with a small server that handles one
// request and then stops. Each case hands the server a behaviour, sends a request to its address
// through this coroutine, and compares the reply or the error's kind, context and cause. The
// coroutine parses the address and waits for the client, while the server answers on its own
// thread. Replies come back with a four-byte length in front for both TCP and UDP. A server object
// must outlive the request made to it, because its destructor closes the socket and joins the
// thread.
Task<tl::expected<std::vector<uint8_t>, KdcError>> send(KdcProtocol p, std::string url, std::vector<uint8_t> data,
                                                       std::chrono::milliseconds limit) {
  // The address must be one that parses, because the result is dereferenced on the next line
  // without a check.
  auto req = kdc_request_from_url(p, url, std::move(data));
  auto r = co_await kdc_send(std::move(*req), limit);
  co_return r;
}

// A one-shot TCP or UDP server on 127.0.0.1 that answers with `behaviour` on a thread of its own.
class FakeKdc {
 public:
  // The behaviour is copied into the thread, so a temporary lambda may be passed. For TCP it gets
  // the accepted connection, and for UDP the server's own socket plus the peer to answer.
  FakeKdc(int type, std::function<void(int fd, const sockaddr_in& peer, std::vector<uint8_t> request)> behaviour)
      : type_(type) {
    fd_ = bind_loopback(type, port_);
    // Listening starts before the constructor returns, so a client can connect even if the thread
    // has not reached accept yet.
    if (type == SOCK_STREAM) ::listen(fd_, 4);
    thread_ = std::thread([this, behaviour] {
      // This is larger than the biggest UDP payload, so no datagram is cut short.
      std::vector<uint8_t> buf(70000);
      sockaddr_in peer{};
      socklen_t plen = sizeof peer;
      if (type_ == SOCK_STREAM) {
        int c = ::accept(fd_, reinterpret_cast<sockaddr*>(&peer), &plen);
        if (c < 0) return;
        ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
        // A failed or closed receive is passed on as an empty request.
        buf.resize(n > 0 ? size_t(n) : 0);
        // The connection is closed once the behaviour returns. A behaviour that sends part of a
        // reply and returns therefore gives the client an early end of stream.
        behaviour(c, peer, buf);
        ::close(c);
      } else {
        ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&peer), &plen);
        if (n < 0) return;
        buf.resize(size_t(n));
        behaviour(fd_, peer, buf);
      }
    });
  }
  // The shutdown comes before the join because the thread may still be blocked in accept when no
  // client ever came.
  ~FakeKdc() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  std::string url() const { return "127.0.0.1:" + std::to_string(port_); }
  std::atomic<int> requests{0};

 private:
  int type_;
  int fd_;
  uint16_t port_ = 0;
  std::thread thread_;
};

// MSG_NOSIGNAL keeps a client that has already hung up from killing the test process with SIGPIPE.
void send_all(int fd, const std::vector<uint8_t>& b) { (void)!::send(fd, b.data(), b.size(), MSG_NOSIGNAL); }
// Holds the connection open until the client closes it, so the client's error must come from its
// own limit and not from the server hanging up.
void wait_close(int fd) {
  uint8_t x;
  while (::recv(fd, &x, 1, 0) > 0) {
  }
}

}  // namespace

TEST(KdcClient, UrlTable) {
  struct Case {
    const char* url;
    const char* host;
    // An empty value means the address named no port; the parser does not fill in a default.
    std::optional<uint16_t> port;
  };
  // The scheme and path are dropped and the brackets around an IPv6 address removed. An empty
  // address still parses, with an empty host.
  std::vector<Case> cases = {
      {"kdc.example:750", "kdc.example", 750},
      {"kdc.example", "kdc.example", std::nullopt},
      {"tcp://kdc.example:88", "kdc.example", 88},
      {"https://kdc.example/KdcProxy", "kdc.example", std::nullopt},
      {"[::1]:1088", "::1", 1088},
      {"", "", std::nullopt},
  };
  for (auto& c : cases) {
    auto r = kdc_request_from_url(KdcProtocol::Tcp, c.url, {});
    ASSERT_TRUE(r) << c.url;
    EXPECT_EQ(r->host, c.host) << c.url;
    EXPECT_EQ(r->port, c.port) << c.url;
  }
  // 99999 does not fit in 16 bits, and below, a digit followed by a letter is refused, not read as
  // 8.
  EXPECT_FALSE(kdc_request_from_url(KdcProtocol::Tcp, "kdc:99999", {}));
  EXPECT_FALSE(kdc_request_from_url(KdcProtocol::Tcp, "kdc:8x", {}));
}

TEST(KdcClient, TcpReplies) {
  {
    FakeKdc kdc(SOCK_STREAM, [](int fd, const sockaddr_in&, std::vector<uint8_t> req) {
      // The request arrives exactly as given: its length prefix was already in the data, and the
      // client adds none.
      EXPECT_EQ(req, (std::vector<uint8_t>{0, 0, 0, 3, 'a', 's', 'q'}));
      // A length of zero is a complete reply, returned as its four prefix bytes.
      send_all(fd, {0, 0, 0, 0});
    });
    auto r = run_task(send(KdcProtocol::Tcp, kdc.url(), {0, 0, 0, 3, 'a', 's', 'q'}, 5s));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, (std::vector<uint8_t>{0, 0, 0, 0}));
  }
  {
    FakeKdc kdc(SOCK_STREAM, [](int fd, const sockaddr_in&, std::vector<uint8_t>) {
      // The prefix 0x012C is 300, so the client must return 4 + 300 = 304 bytes.
      std::vector<uint8_t> reply{0, 0, 0x01, 0x2C};
      reply.resize(4 + 300, 0x6B);
      send_all(fd, reply);
    });
    auto r = run_task(send(KdcProtocol::Tcp, kdc.url(), {1, 2, 3}, 5s));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->size(), 304u);
  }
}

TEST(KdcClient, TcpErrors) {
  // The assertion that stops early leaves only this lambda, so the later cases still run.
  auto expect_tcp_error = [](const tl::expected<std::vector<uint8_t>, KdcError>& r, const std::string& cause_part) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, KdcError::Kind::Custom);
    EXPECT_EQ(r.error().context, "KDC (TCP)");
    EXPECT_NE(r.error().cause.find(cause_part), std::string::npos) << r.error().cause;
    EXPECT_EQ(r.error().display().rfind("[KDC (TCP)] ", 0), 0u);
  };
  {
    // Closes after 2 of the 4 length bytes.
    FakeKdc kdc(SOCK_STREAM, [](int fd, const sockaddr_in&, std::vector<uint8_t>) { send_all(fd, {0, 0}); });
    expect_tcp_error(run_task(send(KdcProtocol::Tcp, kdc.url(), {1}, 5s)), "failed to fill whole buffer");
  }
  {
    // Announces 2 GiB: refused before any buffer is made.
    FakeKdc kdc(SOCK_STREAM, [](int fd, const sockaddr_in&, std::vector<uint8_t>) {
      send_all(fd, {0x7F, 0xFF, 0xFF, 0xFF, 1, 2});
      wait_close(fd);
    });
    expect_tcp_error(run_task(send(KdcProtocol::Tcp, kdc.url(), {1}, 5s)), "grande demais");
  }
  {
    // Exactly 1 MiB is still accepted as a length; one byte more is not.
    FakeKdc kdc(SOCK_STREAM, [](int fd, const sockaddr_in&, std::vector<uint8_t>) {
      // The length is 0x100001, or 1048577, one more than 1 MiB.
      send_all(fd, {0x00, 0x10, 0x00, 0x01});
      wait_close(fd);
    });
    expect_tcp_error(run_task(send(KdcProtocol::Tcp, kdc.url(), {1}, 5s)), "grande demais");
  }
  {
    // Silence: the request gives up after its limit.
    FakeKdc kdc(SOCK_STREAM, [](int fd, const sockaddr_in&, std::vector<uint8_t>) { wait_close(fd); });
    // The short limit keeps the test fast, while the open connection leaves the limit as the only
    // way out.
    expect_tcp_error(run_task(send(KdcProtocol::Tcp, kdc.url(), {1}, 300ms)), "não respondeu");
  }
  {
    // Nothing listens.
    uint16_t port = sk::testing::free_tcp_udp_port();
    expect_tcp_error(run_task(send(KdcProtocol::Tcp, "127.0.0.1:" + std::to_string(port), {1}, 5s)), "refused");
  }
}

TEST(KdcClient, UdpRepliesAndErrors) {
  {
    FakeKdc kdc(SOCK_DGRAM, [](int fd, const sockaddr_in& peer, std::vector<uint8_t> req) {
      EXPECT_EQ(req, (std::vector<uint8_t>{9, 8, 7}));
      // A datagram carries no length of its own, so the client must put one in front, giving the
      // same shape as a TCP reply.
      std::vector<uint8_t> reply(300, 0x42);
      ::sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
    });
    auto r = run_task(send(KdcProtocol::Udp, kdc.url(), {9, 8, 7}, 5s));
    ASSERT_TRUE(r) << r.error().display();
    ASSERT_EQ(r->size(), 304u);
    EXPECT_EQ(std::vector<uint8_t>(r->begin(), r->begin() + 4), (std::vector<uint8_t>{0, 0, 0x01, 0x2C}));
    EXPECT_EQ((*r)[4], 0x42);
  }
  {
    FakeKdc kdc(SOCK_DGRAM, [](int fd, const sockaddr_in& peer, std::vector<uint8_t>) {
      // This still fits in one datagram, so the refusal concerns the reply's size and not its
      // delivery.
      std::vector<uint8_t> reply(48001, 0x42);
      ::sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
    });
    auto r = run_task(send(KdcProtocol::Udp, kdc.url(), {1}, 5s));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().context, "KDC (UDP)");
  }
  {
    // The thread ends at once but the socket stays open until the destructor, so the port is still
    // bound and the client sees silence, not a refusal.
    FakeKdc kdc(SOCK_DGRAM, [](int, const sockaddr_in&, std::vector<uint8_t>) {});
    auto r = run_task(send(KdcProtocol::Udp, kdc.url(), {1}, 300ms));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().context, "KDC (UDP)");
    EXPECT_NE(r.error().cause.find("não respondeu"), std::string::npos);
  }
  {
    // The socket is bound to IPv4: an IPv6 target fails.
    auto r = run_task(send(KdcProtocol::Udp, "[::1]:88", {1}, 5s));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().context, "KDC (UDP)");
  }
}

TEST(KdcClient, HttpIsRefusedWithoutTraffic) {
  // The error has its own kind, General, unlike the Custom one that failed TCP exchanges give.
  for (auto p : {KdcProtocol::Http, KdcProtocol::Https}) {
    auto r = run_task(send(p, "https://127.0.0.1:1/KdcProxy", {1}, 5s));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, KdcError::Kind::General);
    EXPECT_EQ(r.error().context, "KDC por HTTP não é suportado");
  }
}
