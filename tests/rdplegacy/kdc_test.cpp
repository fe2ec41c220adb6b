/*
 * Exercises the KDC transport, the Kerberos client on top of it and the CredSSP login on top of
 * that, from single socket replies up to a whole exchange. The transport cases talk to a one-shot
 * local server whose reply each case supplies as a lambda. The realm cases share one KDC and pick
 * UDP, TCP or a dead KDC through KRB5_CONFIG; that variable belongs to the whole process, so it is
 * set just before the tickets are fetched and put back right after. Client tokens then go to a
 * GSSAPI acceptor and its replies come back until both sides are done, after which each side opens
 * what the other wrapped.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include <asio/use_future.hpp>

#include "tests/fixtures/krb5kdc.hpp"
#include "rdp/net/kdc.hpp"
#include "rdp/net/kerberos.hpp"

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>

using namespace sk;
using namespace sk::rdp;
using namespace std::chrono_literals;

namespace {

// Starts the coroutine on the runtime's executor and blocks the calling thread until it ends; an
// exception thrown inside comes out of get(). Call it from the test thread, since a runtime thread
// that waits here could be the one the coroutine needs.
template <class T>
T run_task(Task<T> t) {
  auto fut = asio::co_spawn(Runtime::get().executor(), std::move(t), asio::use_future);
  return fut.get();
}

// The arguments are taken by value because the coroutine may run after the caller's temporaries
// are gone. The URL must be one that kdc_request_from_url accepts, as its result is used without a
// test.
Task<tl::expected<std::vector<uint8_t>, KdcError>> send(KdcProtocol p, std::string url, std::vector<uint8_t> data,
                                                       std::chrono::milliseconds limit) {
  auto req = kdc_request_from_url(p, url, std::move(data));
  auto r = co_await kdc_send(std::move(*req), limit);
  co_return r;
}

// A one-shot TCP or UDP server on 127.0.0.1 that answers with `behaviour` on a thread of its own.
class FakeKdc {
 public:
  FakeKdc(int type, std::function<void(int fd, const sockaddr_in& peer, std::vector<uint8_t> request)> behaviour)
      : type_(type) {
    fd_ = ::socket(AF_INET, type, 0);
    // The zeroed address leaves the port at 0, which makes the kernel pick a free one; getsockname
    // below reads back which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Listening starts before the constructor returns, so a client may connect at once even if the
    // thread has not reached accept yet.
    if (type == SOCK_STREAM) ::listen(fd_, 4);
    // The lambda holds its own copy of behaviour, because the constructor's parameter is gone by
    // the time a request arrives.
    thread_ = std::thread([this, behaviour] {
      // Larger than the largest UDP datagram (under 65,536 bytes), so a request is never cut
      // short.
      std::vector<uint8_t> buf(70000);
      sockaddr_in peer{};
      socklen_t plen = sizeof peer;
      if (type_ == SOCK_STREAM) {
        int c = ::accept(fd_, reinterpret_cast<sockaddr*>(&peer), &plen);
        if (c < 0) return;
        ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
        // A connection that closes or fails without sending data still reaches the behaviour, with
        // an empty request.
        buf.resize(n > 0 ? size_t(n) : 0);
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
  // The shutdown wakes a thread that still waits in accept. The join comes last and must stay,
  // since the thread uses this object's fields and destroying a joinable std::thread ends the
  // process.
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

// MSG_NOSIGNAL turns a write to a client that has already hung up into an error instead of a
// SIGPIPE, which would kill the test process. The negation before the void cast quiets the warning
// about an unused result.
void send_all(int fd, const std::vector<uint8_t>& b) { (void)!::send(fd, b.data(), b.size(), MSG_NOSIGNAL); }
// Reads and drops bytes until the client closes or the socket fails. It keeps the connection open
// meanwhile, so the client's error has to come from its own check or time limit, not from an early
// end of stream.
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
    std::optional<uint16_t> port;
  };
  // The scheme and the path are dropped and the brackets of an IPv6 address are removed. A missing
  // port stays empty instead of becoming a default, and an empty URL is accepted with an empty
  // host.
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
  // 99999 does not fit in 16 bits, and 8x has a character left over after the number; both are
  // refused rather than cut down to something usable.
  EXPECT_FALSE(kdc_request_from_url(KdcProtocol::Tcp, "kdc:99999", {}));
  EXPECT_FALSE(kdc_request_from_url(KdcProtocol::Tcp, "kdc:8x", {}));
}

TEST(KdcClient, TcpReplies) {
  {
    FakeKdc kdc(SOCK_STREAM, [](int fd, const sockaddr_in&, std::vector<uint8_t> req) {
      // Over TCP a message carries a 4-byte big-endian length in front. The caller supplies it,
      // and the bytes arrive unchanged.
      EXPECT_EQ(req, (std::vector<uint8_t>{0, 0, 0, 3, 'a', 's', 'q'}));
      send_all(fd, {0, 0, 0, 0});
    });
    auto r = run_task(send(KdcProtocol::Tcp, kdc.url(), {0, 0, 0, 3, 'a', 's', 'q'}, 5s));
    ASSERT_TRUE(r) << r.error().display();
    // A reply of length zero is a success, and its prefix is part of the result.
    EXPECT_EQ(*r, (std::vector<uint8_t>{0, 0, 0, 0}));
  }
  {
    FakeKdc kdc(SOCK_STREAM, [](int fd, const sockaddr_in&, std::vector<uint8_t>) {
      // 0x012C is 300, so the client must read 300 bytes after the prefix and return 304 in all.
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
  // Checks what the TCP failures have in common; the cases differ in the part of the cause they
  // look for. The display text must begin with the context in brackets.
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
      // 0x00100001 is 1,048,577, one more than 1 MiB. The connection stays open afterwards, so the
      // refusal must rest on the length alone.
      send_all(fd, {0x00, 0x10, 0x00, 0x01});
      wait_close(fd);
    });
    expect_tcp_error(run_task(send(KdcProtocol::Tcp, kdc.url(), {1}, 5s)), "grande demais");
  }
  {
    // Silence: the request gives up after its limit.
    FakeKdc kdc(SOCK_STREAM, [](int fd, const sockaddr_in&, std::vector<uint8_t>) { wait_close(fd); });
    expect_tcp_error(run_task(send(KdcProtocol::Tcp, kdc.url(), {1}, 300ms)), "não respondeu");
  }
  {
    // Nothing listens.
    uint16_t port = sk::testing::free_tcp_udp_port();
    // The port was free a moment ago, so connecting to it is refused at once, well before the
    // 5-second limit.
    expect_tcp_error(run_task(send(KdcProtocol::Tcp, "127.0.0.1:" + std::to_string(port), {1}, 5s)), "refused");
  }
}

TEST(KdcClient, UdpRepliesAndErrors) {
  {
    FakeKdc kdc(SOCK_DGRAM, [](int fd, const sockaddr_in& peer, std::vector<uint8_t> req) {
      EXPECT_EQ(req, (std::vector<uint8_t>{9, 8, 7}));
      std::vector<uint8_t> reply(300, 0x42);
      ::sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
    });
    auto r = run_task(send(KdcProtocol::Udp, kdc.url(), {9, 8, 7}, 5s));
    ASSERT_TRUE(r) << r.error().display();
    // A datagram has no length prefix, so the client puts one in front of the reply: 4 + 300 = 304
    // bytes. Callers thus get the same form from UDP as from TCP.
    ASSERT_EQ(r->size(), 304u);
    EXPECT_EQ(std::vector<uint8_t>(r->begin(), r->begin() + 4), (std::vector<uint8_t>{0, 0, 0x01, 0x2C}));
    EXPECT_EQ((*r)[4], 0x42);
  }
  {
    FakeKdc kdc(SOCK_DGRAM, [](int fd, const sockaddr_in& peer, std::vector<uint8_t>) {
      // A datagram of 48,001 bytes fits in UDP, but the client must report it as an error instead
      // of returning it whole or cut short.
      std::vector<uint8_t> reply(48001, 0x42);
      ::sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
    });
    auto r = run_task(send(KdcProtocol::Udp, kdc.url(), {1}, 5s));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().context, "KDC (UDP)");
  }
  {
    // The behaviour returns without replying, but the socket stays open until the object is
    // destroyed. The client therefore meets silence, not an unreachable port.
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
  for (auto p : {KdcProtocol::Http, KdcProtocol::Https}) {
    auto r = run_task(send(p, "https://127.0.0.1:1/KdcProxy", {1}, 5s));
    ASSERT_FALSE(r);
    // General, and not the Custom kind of the connection failures above: the refusal concerns the
    // protocol itself, and its text stands in the context.
    EXPECT_EQ(r.error().kind, KdcError::Kind::General);
    EXPECT_EQ(r.error().context, "KDC por HTTP não é suportado");
  }
}

namespace {

Task<tl::expected<std::unique_ptr<KerberosClient>, KerberosFailure>> acquire(std::string password, GssMech mech) {
  KerberosLogin login;
  login.user = sk::testing::Krb5Kdc::kUser;
  // Given in lower case, while the service principal expected later carries the realm as
  // SKARVEL.TEST.
  login.domain = "skarvel.test";
  login.password = std::move(password);
  login.host = sk::testing::Krb5Kdc::kHost;
  auto r = co_await KerberosClient::acquire(std::move(login), mech);
  co_return r;
}

// The server side: a GSSAPI acceptor with the service keytab.
struct Acceptor {
  // Both handles are owned here and released in the destructor, so an Acceptor must not be copied.
  gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
  gss_ctx_id_t ctx = GSS_C_NO_CONTEXT;
  explicit Acceptor(const std::string& keytab) {
    OM_uint32 minor;
    // Names the keytab for this one credential, so no environment variable has to be changed for
    // the acceptor. The struct merely points at the string, which has to live until the call
    // returns.
    gss_key_value_element_desc el{"keytab", keytab.c_str()};
    gss_key_value_set_desc store{1, &el};
    OM_uint32 major = gss_acquire_cred_from(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, GSS_C_NO_OID_SET, GSS_C_ACCEPT,
                                            &store, &cred, nullptr, nullptr);
    EXPECT_FALSE(GSS_ERROR(major));
  }
  ~Acceptor() {
    OM_uint32 minor;
    if (ctx != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &ctx, GSS_C_NO_BUFFER);
    if (cred != GSS_C_NO_CREDENTIAL) gss_release_cred(&minor, &cred);
  }
  // Returns the reply token; sets done when the context is established.
  std::vector<uint8_t> accept(const std::vector<uint8_t>& token, bool& done, bool& failed) {
    OM_uint32 minor;
    gss_buffer_desc in{token.size(), const_cast<uint8_t*>(token.data())};
    gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
    // ctx goes in and comes out: the first call finds no context and creates one, and later calls
    // carry on with the same one. Tokens must therefore be passed in the order they were received.
    OM_uint32 major = gss_accept_sec_context(&minor, &ctx, cred, &in, GSS_C_NO_CHANNEL_BINDINGS, nullptr, nullptr,
                                             &out, nullptr, nullptr, nullptr);
    failed = GSS_ERROR(major);
    // CONTINUE_NEEDED is not an error; it says that another token from the client is expected.
    done = !failed && !(major & GSS_S_CONTINUE_NEEDED);
    // Copied before the release below frees the library's buffer. If there is no reply token the
    // length is zero and the vector is empty.
    std::vector<uint8_t> v(static_cast<uint8_t*>(out.value), static_cast<uint8_t*>(out.value) + out.length);
    gss_release_buffer(&minor, &out);
    return v;
  }
  std::vector<uint8_t> wrap(const std::string& text) {
    OM_uint32 minor;
    gss_buffer_desc in{text.size(), const_cast<char*>(text.data())};
    gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
    int conf = 0;
    // The 1 asks for encryption as well as integrity protection. An established context is needed,
    // so call it once accept has reported done.
    gss_wrap(&minor, ctx, 1, GSS_C_QOP_DEFAULT, &in, &conf, &out);
    std::vector<uint8_t> v(static_cast<uint8_t*>(out.value), static_cast<uint8_t*>(out.value) + out.length);
    gss_release_buffer(&minor, &out);
    return v;
  }
  std::string unwrap(const std::vector<uint8_t>& token) {
    OM_uint32 minor;
    gss_buffer_desc in{token.size(), const_cast<uint8_t*>(token.data())};
    gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
    int conf = 0;
    // A failure comes back as a marker text, which then makes the caller's comparison fail and
    // shows up in its message.
    if (GSS_ERROR(gss_unwrap(&minor, ctx, &in, &out, &conf, nullptr))) return "<unwrap failed>";
    std::string s(static_cast<char*>(out.value), out.length);
    gss_release_buffer(&minor, &out);
    return s;
  }
};

class KerberosRealm : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    kdc_ = new sk::testing::Krb5Kdc();
    ::setenv("KRB5_CONFIG", kdc_->path("krb5.conf").c_str(), 1);
    ::setenv("KRB5CCNAME", ("FILE:" + kdc_->path("must-not-be-used")).c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete kdc_;
    kdc_ = nullptr;
  }
  // Repeated for each test, so that a KDC that did not start stops every test with its reason
  // before the body runs.
  void SetUp() override { ASSERT_TRUE(kdc_->ok()) << kdc_->failure(); }
  // Static because the suite setup runs before any fixture object exists.
  static sk::testing::Krb5Kdc* kdc_;
};
sk::testing::Krb5Kdc* KerberosRealm::kdc_ = nullptr;

void exchange_tokens(KerberosClient& client, const std::string& keytab) {
  Acceptor server(keytab);
  std::vector<uint8_t> in;
  bool server_done = false;
  // The first step has no input, which makes the client speak first. Five rounds are a bound, so
  // that two sides that never agree fail the test instead of looping forever.
  for (int round = 0; round < 5; ++round) {
    auto step = client.step(in);
    ASSERT_TRUE(step) << step.error();
    // The client can finish without anything left to send; the acceptor is then not called.
    if (!step->token.empty()) {
      bool failed = false;
      in = server.accept(step->token, server_done, failed);
      ASSERT_FALSE(failed);
    }
    // Both sides must be done, since one can finish a round before the other.
    if (step->complete && server_done) break;
  }
  ASSERT_TRUE(server_done);
  auto wrapped = client.wrap(std::vector<uint8_t>{'p', 'u', 'b', 'k', 'e', 'y'});
  ASSERT_TRUE(wrapped) << wrapped.error();
  EXPECT_EQ(server.unwrap(*wrapped), "pubkey");
  auto back = client.unwrap(server.wrap("credenciais"));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(std::string(back->begin(), back->end()), "credenciais");
}

}  // namespace

TEST_F(KerberosRealm, TicketsOverUdpThenSpnegoContext) {
  // The log covers the whole suite, so the requests of this test are the difference from this
  // count.
  int before = kdc_->logged_requests();
  auto client = run_task(acquire(sk::testing::Krb5Kdc::kPassword, GssMech::Spnego));
  ASSERT_TRUE(client) << client.error().text;
  EXPECT_EQ((*client)->service_principal(), std::string("TERMSRV/") + sk::testing::Krb5Kdc::kHost + "@SKARVEL.TEST");
  auto reqs = (*client)->kdc_requests();
  ASSERT_GE(reqs.size(), 2u);  // AS (with pre-authentication) and TGS
  for (auto p : reqs) EXPECT_EQ(p, KdcProtocol::Udp);
  exchange_tokens(**client, kdc_->path("server.keytab"));
  // Every request the KDC saw came through our client: the library contacted no KDC itself.
  EXPECT_EQ(kdc_->logged_requests() - before, int(reqs.size()));
}

TEST_F(KerberosRealm, TicketsOverTcpThenKerberosContext) {
  ::setenv("KRB5_CONFIG", kdc_->path("krb5-tcp.conf").c_str(), 1);
  auto client = run_task(acquire(sk::testing::Krb5Kdc::kPassword, GssMech::Kerberos));
  ::setenv("KRB5_CONFIG", kdc_->path("krb5.conf").c_str(), 1);
  // The normal configuration is back before this first assertion. A failure here leaves the test
  // at once and would otherwise pass the TCP configuration on to later tests.
  ASSERT_TRUE(client) << client.error().text;
  auto reqs = (*client)->kdc_requests();
  ASSERT_GE(reqs.size(), 2u);
  for (auto p : reqs) EXPECT_EQ(p, KdcProtocol::Tcp);
  exchange_tokens(**client, kdc_->path("server.keytab"));
}

TEST_F(KerberosRealm, WrongPasswordAndDeadKdc) {
  auto bad = run_task(acquire("wrong-password", GssMech::Spnego));
  ASSERT_FALSE(bad);
  // An empty kdc field tells a refused password from a transport failure: here the KDC did answer.
  // The dead KDC below fills it.
  EXPECT_FALSE(bad.error().kdc);
  EXPECT_FALSE(bad.error().text.empty());

  ::setenv("KRB5_CONFIG", kdc_->path("krb5-dead.conf").c_str(), 1);
  auto dead = run_task(acquire(sk::testing::Krb5Kdc::kPassword, GssMech::Spnego));
  ::setenv("KRB5_CONFIG", kdc_->path("krb5.conf").c_str(), 1);
  ASSERT_FALSE(dead);
  ASSERT_TRUE(dead.error().kdc);
  EXPECT_EQ(dead.error().kdc->context, "KDC (UDP)");
  EXPECT_EQ(dead.error().text.rfind("[KDC (UDP)] ", 0), 0u) << dead.error().text;
}

#include <asio/local/stream_protocol.hpp>

#include "rdp/credssp.hpp"
#include "rdp/net/kerberos_package.hpp"

namespace {

// The client's end of a socket pair as the stream CredSSP runs over.
class PairStream final : public RdpStream {
 public:
  // Takes over the descriptor and closes it when destroyed, so the tests close the other end of
  // the pair themselves.
  explicit PairStream(int fd) : sock_(Runtime::get().executor(), asio::local::stream_protocol(), fd) {}
  Task<StrResult<size_t>> read_some(std::span<uint8_t> buf) override {
    asio::error_code ec;
    size_t n = co_await sock_.async_read_some(asio::buffer(buf.data(), buf.size()), asio::redirect_error(asio::use_awaitable, ec));
    // An orderly end of stream is reported as a read of zero bytes, not as an error.
    if (ec == asio::error::eof) co_return size_t(0);
    if (ec) co_return str_fail(ec.message());
    co_return n;
  }
  Task<StrStatus> write_all(std::span<const uint8_t> data) override {
    asio::error_code ec;
    co_await asio::async_write(sock_, asio::buffer(data.data(), data.size()), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return str_fail(ec.message());
    co_return StrStatus{};
  }
  void close() override {
    asio::error_code ec;
    sock_.close(ec);
  }

 private:
  asio::local::stream_protocol::socket sock_;
};

// Repeats the read because a stream may deliver fewer bytes than asked for. End of stream and
// errors both give false, and the bytes read until then are lost to the caller.
bool read_exact(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

std::optional<TsRequest> read_request(int fd) {
  uint8_t head[2];
  if (!read_exact(fd, head, 2)) return std::nullopt;
  Bytes der(head, head + 2);
  size_t len = head[1];
  if (head[1] & 0x80) {
    // In the long form of a DER length the low 7 bits count the length bytes that follow, most
    // significant first: 82 01 0E means two bytes and a length of 270. Below 0x80 the byte is the
    // length itself.
    size_t n = head[1] & 0x7F;
    Bytes lb(n);
    if (!read_exact(fd, lb.data(), n)) return std::nullopt;
    der.insert(der.end(), lb.begin(), lb.end());
    len = 0;
    for (auto b : lb) len = (len << 8) | b;
  }
  size_t at = der.size();
  // The header stays in front of the body, because the decoder is given the complete element.
  der.resize(at + len);
  if (!read_exact(fd, der.data() + at, len)) return std::nullopt;
  return decode_ts_request(der);
}

void write_request(int fd, const TsRequest& r) {
  Bytes b = encode_ts_request(r);
  (void)!::write(fd, b.data(), b.size());
}

// The stream is a local, so the descriptor is closed however the coroutine ends, even when the
// package cannot be made. A peer waiting in read then sees the end of the stream.
Task<tl::expected<void, ConnectError>> kerberos_credssp(int fd, Bytes public_key, CredsspIdentity id) {
  PairStream stream(fd);
  auto pkg = co_await make_kerberos_package(id);
  if (!pkg) co_return tl::unexpected(pkg.error());
  auto r = co_await credssp_authenticate(stream, **pkg, public_key, id);
  co_return r;
}

}  // namespace

// A whole CredSSP exchange with Kerberos against a GSSAPI acceptor that holds the service keytab.
TEST_F(KerberosRealm, CredsspWithKerberos) {
  EXPECT_TRUE(kerberos_realm_configured("skarvel.test"));
  // The lookup depends on the configuration in force: the test realm is found even in lower case,
  // while an unknown or empty name is not.
  EXPECT_FALSE(kerberos_realm_configured("OTHER.REALM"));
  EXPECT_FALSE(kerberos_realm_configured(""));

  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  Bytes public_key(270, 0x5B);
  CredsspIdentity id{sk::testing::Krb5Kdc::kUser, "skarvel.test", sk::testing::Krb5Kdc::kPassword,
                     sk::testing::Krb5Kdc::kHost};
  std::string server_error;
  std::thread server([&] {
    Acceptor acc(kdc_->path("server.keytab"));
    // Failures are stored as text and compared in the test thread after the join, so the two
    // threads never use the string at the same time.
    auto fail = [&](std::string e) { server_error = std::move(e); };
    bool done = false, failed = false;
    for (int round = 0; round < 4 && !done; ++round) {
      auto req = read_request(fds[1]);
      if (!req || !req->nego_token) return fail("no token");
      auto reply = acc.accept(*req->nego_token, done, failed);
      if (failed) return fail("accept failed");
      TsRequest out;
      out.nego_token = reply;
      write_request(fds[1], out);
    }
    auto req = read_request(fds[1]);
    if (!req || !req->pub_key_auth || !req->client_nonce) return fail("no pubKeyAuth");
    // The client's last negotiation token may travel in the same message as pubKeyAuth. It goes to
    // the acceptor first, so that the context has taken it in before anything is unwrapped.
    if (req->nego_token) {
      bool d2 = false, f2 = false;
      acc.accept(*req->nego_token, d2, f2);
    }
    std::string opened = acc.unwrap(*req->pub_key_auth);
    // The flag picks the direction: true gives the hash the client sends, false the one the server
    // answers with. Both cover the same nonce and public key, so a different key on either side
    // would make them disagree.
    Bytes expect = credssp_binding_hash(true, *req->client_nonce, public_key);
    if (opened != std::string(expect.begin(), expect.end())) return fail("binding hash differs");
    Bytes answer = credssp_binding_hash(false, *req->client_nonce, public_key);
    TsRequest out;
    out.pub_key_auth = acc.wrap(std::string(answer.begin(), answer.end()));
    write_request(fds[1], out);
    // The credentials arrive in a message of their own after the server's answer, wrapped for the
    // same context.
    auto creds = read_request(fds[1]);
    if (!creds || !creds->auth_info) return fail("no authInfo");
    Bytes want = encode_ts_credentials(id.domain, id.user, sk::testing::Krb5Kdc::kPassword);
    if (acc.unwrap(*creds->auth_info) != std::string(want.begin(), want.end())) return fail("credentials differ");
  });
  auto r = run_task(kerberos_credssp(fds[0], public_key, id));
  server.join();
  ::close(fds[1]);
  ASSERT_TRUE(r) << rdp_friendly_error(r.error());
  EXPECT_EQ(server_error, "");

  // A KDC that does not answer: the CredSSP step fails with the KDC client's context.
  ::setenv("KRB5_CONFIG", kdc_->path("krb5-dead.conf").c_str(), 1);
  int fds2[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds2), 0);
  // Nobody answers on the other end, so this returns because the tickets fail and not because of
  // anything a server says.
  auto dead = run_task(kerberos_credssp(fds2[0], public_key, id));
  ::setenv("KRB5_CONFIG", kdc_->path("krb5.conf").c_str(), 1);
  ::close(fds2[1]);
  ASSERT_FALSE(dead);
  EXPECT_EQ(rdp_friendly_error(dead.error()).rfind("[KDC (UDP)] ", 0), 0u) << rdp_friendly_error(dead.error());
  // A wrong password is a refused login.
  int fds3[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds3), 0);
  // Everything but the password stays the same, so the refusal can be put down to the password.
  CredsspIdentity wrong = id;
  wrong.password = "not-the-password";
  auto refused = run_task(kerberos_credssp(fds3[0], public_key, wrong));
  ::close(fds3[1]);
  ASSERT_FALSE(refused);
  EXPECT_NE(rdp_friendly_error(refused.error()).find("autenticação recusada"), std::string::npos);
}

