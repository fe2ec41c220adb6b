// Kerberos for CredSSP against a real krb5kdc: tickets through our KDC client, the GSSAPI contexts,
// and a whole CredSSP exchange with the Kerberos package.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "rdp/credssp.hpp"
#include "rdp/stream.hpp"
#include "rdp/kerberos/credssp_package.hpp"
#include "rdp/kerberos/kerberos_client.hpp"
#include "tests/fixtures/krb5kdc.hpp"
#include "tests/fixtures/ts_request_reader.hpp"
#include "support/run_task.hpp"

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>

using namespace sk;
using namespace sk::rdp;
using sk::testing::run_task;
using namespace std::chrono_literals;

namespace {

// Tests the Kerberos side of CredSSP end to end, with a KDC shared by the whole suite and a GSSAPI
// acceptor playing the remote service. This coroutine obtains the tickets with the fixed test
// user. The client and the acceptor then pass tokens back and forth until both have a context, and
// only after that can they wrap and unwrap messages. The last test runs the full CredSSP exchange
// over a socket pair, with the acceptor on a second thread. Tests choose the KDC's behaviour
// through KRB5_CONFIG, which belongs to the whole process, so they must run one at a time and set
// it back.
Task<tl::expected<std::unique_ptr<KerberosClient>, KerberosFailure>> acquire(std::string password, GssMech mech) {
  KerberosLogin login;
  login.user = sk::testing::Krb5Kdc::kUser;
  login.domain = "skarvel.test";
  login.password = SecretString(std::move(password));
  login.host = sk::testing::Krb5Kdc::kHost;
  auto r = co_await KerberosClient::acquire(std::move(login), mech);
  co_return r;
}

// The server side: a GSSAPI acceptor with the service keytab.
struct Acceptor {
  // Both handles start empty, which lets the destructor skip whatever was never obtained.
  gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
  gss_ctx_id_t ctx = GSS_C_NO_CONTEXT;
  explicit Acceptor(const std::string& keytab) {
    OM_uint32 minor;
    // The keytab is named for this one credential, so the process-wide default keytab plays no
    // part. The entry borrows the string's memory, which only has to last through the call below.
    gss_key_value_element_desc el{"keytab", keytab.c_str()};
    gss_key_value_set_desc store{1, &el};
    OM_uint32 major = gss_acquire_cred_from(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, GSS_C_NO_OID_SET, GSS_C_ACCEPT,
                                            &store, &cred, nullptr, nullptr);
    // A fatal assertion returns from its function and cannot be used in a constructor, so a
    // failure is only recorded here.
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
    // The GSSAPI buffer type has no const form; the token is only read.
    gss_buffer_desc in{token.size(), const_cast<uint8_t*>(token.data())};
    gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
    // The first call creates the context and later calls continue it through the same handle, so
    // tokens must be given in the order the client made them.
    OM_uint32 major = gss_accept_sec_context(&minor, &ctx, cred, &in, GSS_C_NO_CHANNEL_BINDINGS, nullptr, nullptr,
                                             &out, nullptr, nullptr, nullptr);
    failed = GSS_ERROR(major);
    // No error is not enough to be finished: the call also succeeds while it still expects another
    // token.
    done = !failed && !(major & GSS_S_CONTINUE_NEEDED);
    // The bytes are copied out first, because the buffer belongs to the library and is released on
    // the next line. An empty reply gives an empty vector.
    std::vector<uint8_t> v(static_cast<uint8_t*>(out.value), static_cast<uint8_t*>(out.value) + out.length);
    gss_release_buffer(&minor, &out);
    return v;
  }
  std::vector<uint8_t> wrap(const std::string& text) {
    OM_uint32 minor;
    gss_buffer_desc in{text.size(), const_cast<char*>(text.data())};
    gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
    int conf = 0;
    // The 1 asks for encryption as well as integrity. The context must already be established.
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
    // A failure comes back as a text that none of the expected values equal, so the caller's
    // comparison reports it.
    if (GSS_ERROR(gss_unwrap(&minor, ctx, &in, &out, &conf, nullptr))) return "<unwrap failed>";
    std::string s(static_cast<char*>(out.value), out.length);
    gss_release_buffer(&minor, &out);
    return s;
  }
};

class KerberosRealm : public ::testing::Test {
 protected:
  // Starting one KDC for all tests means its request log keeps growing from test to test. The
  // configuration set here is the one each test must restore after switching to another.
  static void SetUpTestSuite() {
    kdc_ = new sk::testing::Krb5Kdc();
    ::setenv("KRB5_CONFIG", kdc_->path("krb5.conf").c_str(), 1);
    ::setenv("KRB5CCNAME", ("FILE:" + kdc_->path("must-not-be-used")).c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete kdc_;
    kdc_ = nullptr;
  }
  // The check is made here so that each test fails with the KDC's own reason if it did not start.
  void SetUp() override { ASSERT_TRUE(kdc_->ok()) << kdc_->failure(); }
  static sk::testing::Krb5Kdc* kdc_;
};
sk::testing::Krb5Kdc* KerberosRealm::kdc_ = nullptr;

// Runs the handshake in memory, then sends one wrapped message each way to show that both sides
// hold matching keys.
void exchange_tokens(KerberosClient& client, const std::string& keytab) {
  Acceptor server(keytab);
  std::vector<uint8_t> in;
  bool server_done = false;
  // The first step gets an empty input because the client speaks first. The bound of five rounds
  // turns a handshake that never settles into a failure instead of an endless loop.
  for (int round = 0; round < 5; ++round) {
    auto step = client.step(in);
    ASSERT_TRUE(step) << step.error();
    // The client can finish without having anything more to send; the acceptor is then left alone.
    if (!step->token.empty()) {
      bool failed = false;
      in = server.accept(step->token, server_done, failed);
      ASSERT_FALSE(failed);
    }
    // Both sides must be finished, since either may complete a round before the other.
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
  // The count is taken before the tickets are fetched, as only the difference belongs to this
  // test.
  int before = kdc_->logged_requests();
  auto client = run_task(acquire(sk::testing::Krb5Kdc::kPassword, GssMech::Spnego));
  ASSERT_TRUE(client) << client.error().text;
  // The domain was given in lower case, while the realm in the principal is upper case.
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
  // The TCP configuration is in force only while the tickets are fetched. It is restored before
  // the first assertion, so an early return cannot leave it to the next test.
  auto client = run_task(acquire(sk::testing::Krb5Kdc::kPassword, GssMech::Kerberos));
  ::setenv("KRB5_CONFIG", kdc_->path("krb5.conf").c_str(), 1);
  ASSERT_TRUE(client) << client.error().text;
  auto reqs = (*client)->kdc_requests();
  ASSERT_GE(reqs.size(), 2u);
  for (auto p : reqs) EXPECT_EQ(p, KdcProtocol::Tcp);
  exchange_tokens(**client, kdc_->path("server.keytab"));
}

TEST_F(KerberosRealm, WrongPasswordAndDeadKdc) {
  auto bad = run_task(acquire("wrong-password", GssMech::Spnego));
  ASSERT_FALSE(bad);
  // The KDC did answer, so no network error is attached and only the text explains the refusal.
  EXPECT_FALSE(bad.error().kdc);
  EXPECT_FALSE(bad.error().text.empty());

  ::setenv("KRB5_CONFIG", kdc_->path("krb5-dead.conf").c_str(), 1);
  auto dead = run_task(acquire(sk::testing::Krb5Kdc::kPassword, GssMech::Spnego));
  ::setenv("KRB5_CONFIG", kdc_->path("krb5.conf").c_str(), 1);
  ASSERT_FALSE(dead);
  // Here the exchange with the KDC itself failed, so its error is attached and the text begins
  // with that error's context.
  ASSERT_TRUE(dead.error().kdc);
  EXPECT_EQ(dead.error().kdc->context, "KDC (UDP)");
  EXPECT_EQ(dead.error().text.rfind("[KDC (UDP)] ", 0), 0u) << dead.error().text;
}

namespace {

// A stream read may return fewer bytes than asked for, so it repeats until the count is met. End
// of stream and errors both give false.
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
  return sk::testing::read_ts_request([fd](uint8_t* p, size_t n) { return read_exact(fd, p, n); });
}

void write_request(int fd, const TsRequest& r) {
  Bytes b = encode_ts_request(r);
  (void)!::write(fd, b.data(), b.size());
}

// The stream takes over the descriptor and closes it when the coroutine ends, so callers close
// only the other end. The arguments are taken by value so that they live in the coroutine's frame
// across its suspensions.
Task<tl::expected<void, ConnectError>> kerberos_credssp(int fd, Bytes public_key, CredsspIdentity id) {
  LocalStream stream(LocalStream::socket_type(Runtime::get().executor(), asio::local::stream_protocol(), fd));
  auto pkg = co_await make_kerberos_package(id);
  if (!pkg) co_return tl::unexpected(pkg.error());
  auto r = co_await credssp_authenticate(stream, **pkg, public_key, id);
  co_return r;
}

}  // namespace

// A whole CredSSP exchange with Kerberos against a GSSAPI acceptor that holds the service keytab.
TEST_F(KerberosRealm, CredsspWithKerberos) {
  // The configured realm is found although the name is in lower case; an empty name counts as not
  // configured.
  EXPECT_TRUE(kerberos_realm_configured("skarvel.test"));
  EXPECT_FALSE(kerberos_realm_configured("OTHER.REALM"));
  EXPECT_FALSE(kerberos_realm_configured(""));

  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // The server thread hashes these same bytes, and the binding check passes only if the client
  // used them too.
  Bytes public_key(270, 0x5B);
  CredsspIdentity id{sk::testing::Krb5Kdc::kUser, "skarvel.test", SecretString(sk::testing::Krb5Kdc::kPassword),
                     sk::testing::Krb5Kdc::kHost};
  // Written by the server thread and read here only after the join, so no lock is needed.
  std::string server_error;
  std::thread server([&] {
    Acceptor acc(kdc_->path("server.keytab"));
    auto fail = [&](std::string e) { server_error = std::move(e); };
    bool done = false, failed = false;
    // Each round takes one client token and returns the acceptor's reply, including the one that
    // completes the context.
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
    // The message with the key hash may carry one last token too. It is given to the acceptor
    // before anything is unwrapped, and its outcome is not examined.
    if (req->nego_token) {
      bool d2 = false, f2 = false;
      acc.accept(*req->nego_token, d2, f2);
    }
    std::string opened = acc.unwrap(*req->pub_key_auth);
    // The client proves the key with the hash for its direction, and the answer below uses the
    // other direction with the same nonce.
    Bytes expect = credssp_binding_hash(true, *req->client_nonce, public_key);
    if (opened != std::string(expect.begin(), expect.end())) return fail("binding hash differs");
    Bytes answer = credssp_binding_hash(false, *req->client_nonce, public_key);
    TsRequest out;
    out.pub_key_auth = acc.wrap(std::string(answer.begin(), answer.end()));
    write_request(fds[1], out);
    auto creds = read_request(fds[1]);
    if (!creds || !creds->auth_info) return fail("no authInfo");
    // The credentials are compared as encoded bytes, so a difference in domain, user, password or
    // encoding shows up alike.
    Bytes want = encode_ts_credentials(id.domain, id.user, sk::testing::Krb5Kdc::kPassword);
    if (acc.unwrap(*creds->auth_info) != std::string(want.begin(), want.end())) return fail("credentials differ");
  });
  auto r = run_task(kerberos_credssp(fds[0], public_key, id));
  // The join comes before the assertions, because returning with a thread still joinable would
  // terminate the program.
  server.join();
  ::close(fds[1]);
  ASSERT_TRUE(r) << rdp_friendly_error(r.error());
  EXPECT_EQ(server_error, "");

  // A KDC that does not answer: the CredSSP step fails with the KDC client's context.
  ::setenv("KRB5_CONFIG", kdc_->path("krb5-dead.conf").c_str(), 1);
  int fds2[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds2), 0);
  // No one serves the other end this time, so the failure has to come from fetching the tickets,
  // before any answer from the server is needed.
  auto dead = run_task(kerberos_credssp(fds2[0], public_key, id));
  ::setenv("KRB5_CONFIG", kdc_->path("krb5.conf").c_str(), 1);
  ::close(fds2[1]);
  ASSERT_FALSE(dead);
  EXPECT_EQ(rdp_friendly_error(dead.error()).rfind("[KDC (UDP)] ", 0), 0u) << rdp_friendly_error(dead.error());
  // A wrong password is a refused login.
  int fds3[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds3), 0);
  // Only the password differs from the login that worked, so the refusal can be put down to it.
  CredsspIdentity wrong = id;
  wrong.password = SecretString("not-the-password");
  auto refused = run_task(kerberos_credssp(fds3[0], public_key, wrong));
  ::close(fds3[1]);
  ASSERT_FALSE(refused);
  // The user sees the refused-login text here, where the silent KDC gave its own context instead.
  EXPECT_NE(rdp_friendly_error(refused.error()).find("autenticação recusada"), std::string::npos);
}

