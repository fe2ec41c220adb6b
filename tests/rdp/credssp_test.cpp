// CredSSP against a server of our own whose public-key confirmation can be wrong. The server is a
// real NTLM acceptor (winpr's, given the user's NT hash) behind X.224 and TLS on 127.0.0.1, reached by
// rdp_open like any server: a confirmation that does not match the certificate's key is what a man in
// the middle would send, and the client must stop there without sending the credentials.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>
#include <thread>

#include <winpr/sspi.h>

#include "rdp/credssp.hpp"
#include "tests/fixtures/process.hpp"
#include "tests/fixtures/reference_fingerprints.hpp"
#include "tests/fixtures/ts_request_reader.hpp"
#include "tests/rdp/rdp_fixture.hpp"
#include "tests/support/command_checks.hpp"

using namespace sk;

namespace {

constexpr const char* kUser = "ana";
// Both ends draw on this one password: the server turns it into an NT hash and the test hands it
// to the client, so the NTLM exchange can succeed and leave the confirmation as the thing under
// test. Keep it ASCII, because utf16le only widens single bytes.
constexpr const char* kPassword = "s3gredo-do-teste";

// Feeds the parts to one digest in order, which gives the hash of their concatenation without
// building it.
Bytes sha256(std::initializer_list<std::pair<const void*, size_t>> parts) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  for (auto [p, n] : parts) EVP_DigestUpdate(ctx, p, n);
  // SHA-256 gives 32 bytes, so the buffer is exactly the digest and needs no trimming afterwards.
  Bytes out(32);
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, out.data(), &len);
  EVP_MD_CTX_free(ctx);
  return out;
}

// SHA-256 of the binding magic (with its final NUL), the client's nonce and a public key.
Bytes binding_hash(const char* magic, const Bytes& nonce, const Bytes& key) {
  return sha256({{magic, std::strlen(magic) + 1}, {nonce.data(), nonce.size()}, {key.data(), key.size()}});
}
// The label differs by direction, so a hash made by the client can never equal the one expected
// from the server, even over the same nonce and key. The Reflected case at version 6 depends on
// this.
constexpr const char* kClientToServer = "CredSSP Client-To-Server Binding Hash";
constexpr const char* kServerToClient = "CredSSP Server-To-Client Binding Hash";

// What the server sends back as its public-key confirmation.
enum class Confirmation {
  Right,      // the proof over its own certificate's key
  Reflected,  // the client's own proof sent back unchanged
  OtherKey,   // the right form, over another key
};

// Serves one connection on its own thread, started by the constructor. The thread writes the
// public result fields without a lock, so join() is what makes them readable; its waits for a
// connection and for input have time limits, so a client that stays silent does not block join()
// for good.
class CredsspServer {
 public:
  // Everything the thread needs, from the key files and the NT hash to the listening socket, is
  // ready before it starts. The port is known when the constructor returns, and a client may
  // connect before the thread reaches accept, since the kernel queues the connection.
  CredsspServer(uint32_t version, Confirmation confirmation)
      : dir_("credssp-server"), version_(version), confirmation_(confirmation) {
    // A new RSA key and self-signed certificate for each server. With -nodes the key file is not
    // encrypted, so OpenSSL can load it later without asking for a passphrase.
    sk::testing::Child req = sk::testing::Child::start(
        {"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", (dir_ / "key.pem").string(),
         "-out", certificate().string(), "-days", "2", "-subj", "/CN=localhost"},
        {}, true, -1, true);
    // The output is read to its end before wait(), as a child blocked on a full pipe would not
    // exit.
    std::string out = req.read_all();
    if (req.wait() != 0) throw std::runtime_error("openssl req failed: " + out);
    // The user's NT hash (MD4 of the UTF-16LE password) from the SAM line "user:domain:LM:NT:::".
    sk::testing::Child hash =
        sk::testing::Child::start({"/usr/bin/winpr-hash", "-f", "sam", "-u", kUser, "-p", kPassword}, {}, true);
    std::string sam = hash.read_all();
    if (hash.wait() != 0) throw std::runtime_error("winpr-hash failed: " + sam);
    size_t nt = 0;
    // Stops just past the third colon. In a line that begins "ana:::" the colons are at 3, 4 and
    // 5, so nt ends at 6, the first digit of the NT hash. With fewer than three colons nt reaches
    // the end of the text and the length check below throws.
    for (int colons = 0; colons < 3 && nt < sam.size(); ++nt) colons += sam[nt] == ':';
    if (sam.size() < nt + 32) throw std::runtime_error("unexpected SAM line: " + sam);
    // Two hex digits make one byte: i = 3 reads the digits at nt + 6 and nt + 7.
    for (size_t i = 0; i < 16; ++i) nt_hash_[i] = uint8_t(std::stoi(sam.substr(nt + 2 * i, 2), nullptr, 16));

    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so the kernel picks a free one at bind; getsockname below reads it back
    // for the client's configuration.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 1) != 0)
      throw std::runtime_error("cannot listen");
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // An exception that left the thread function would end the whole test process, so it is kept
    // as text for the test to compare after join().
    thread_ = std::thread([this] {
      try {
        serve();
      } catch (const std::exception& e) {
        failure = e.what();
      }
    });
  }
  // The thread uses the listener and the members, so it has to finish before the socket closes and
  // they are destroyed.
  ~CredsspServer() {
    join();
    ::close(listener_);
  }
  void join() {
    // The check allows a second call: the test joins to read the results and the destructor joins
    // again.
    if (thread_.joinable()) thread_.join();
  }
  uint16_t port() const { return port_; }
  std::filesystem::path certificate() const { return dir_ / "cert.pem"; }

  // Read after join().
  std::string failure;               // the server's own trouble (empty when it played its part)
  bool client_proof_matched = false;  // the client's pubKeyAuth was right for our certificate
  // Separates a client that stopped at the confirmation from an exchange that never got that far;
  // without it an empty after_confirmation would prove nothing.
  bool confirmation_sent = false;
  // Application data after TLS decryption, so a closing TLS alert does not count as something
  // sent.
  std::string after_confirmation;     // every byte the client sent after our confirmation
  std::string credentials;            // the TSCredentials the client sealed, opened

 private:
  void serve() {
    // Waits at most 60 seconds, so a client that never connects becomes a failure text instead of
    // a hang in join().
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 60000) != 1) throw std::runtime_error("no client connected");
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    // Bounds each later read on the socket to 30 seconds; a stalled client then shows up as a
    // failed read, in the TLS calls too.
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};

    // X.224: the Connection Request, answered with HYBRID (CredSSP over TLS) selected.
    uint8_t tpkt[4];
    if (!read_exact(fd, tpkt, 4)) throw std::runtime_error("no connection request");
    // The TPKT length is big-endian and counts its own four bytes: 00 2B is 43, which leaves 39 to
    // read.
    Bytes rest(size_t((tpkt[2] << 8) | tpkt[3]) - 4);
    if (!read_exact(fd, rest.data(), rest.size())) throw std::runtime_error("short connection request");
    const uint8_t confirm[] = {0x03, 0x00, 0x00, 0x13, 0x0E, 0xD0, 0x00, 0x00, 0x12, 0x34,
                               0x00, 0x02, 0x00, 0x08, 0x00, 0x02, 0x00, 0x00, 0x00};
    if (::write(fd, confirm, sizeof confirm) != ssize_t(sizeof confirm)) throw std::runtime_error("write failed");

    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(ctx, certificate().c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx, (dir_ / "key.pem").c_str(), SSL_FILETYPE_PEM);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    // Declared after Closer and so destroyed before it: the TLS objects go first, then the
    // descriptor, which SSL_set_fd does not hand over to SSL_free. This holds for the exits by
    // exception as well.
    struct Freer {
      SSL_CTX* ctx;
      SSL* ssl;
      ~Freer() {
        SSL_free(ssl);
        SSL_CTX_free(ctx);
      }
    } freer{ctx, ssl};
    if (SSL_accept(ssl) != 1) throw std::runtime_error("TLS handshake failed");
    ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(SSL_get_certificate(ssl));
    // The contents of the certificate's public-key BIT STRING, without the algorithm identifier
    // around it. Both proofs are made over exactly these bytes.
    Bytes public_key(bits->data, bits->data + bits->length);

    // NTLM: NEGOTIATE -> CHALLENGE, then AUTHENTICATE with the client's proof of our key.
    auto* table = InitSecurityInterfaceExA(0);
    CredHandle cred;
    CtxtHandle nctx;
    TimeStamp expiry;
    if (table->AcquireCredentialsHandleA(nullptr, const_cast<char*>("NTLM"), SECPKG_CRED_INBOUND, nullptr, nullptr,
                                         nullptr, nullptr, &cred, &expiry) != SEC_E_OK)
      throw std::runtime_error("AcquireCredentialsHandle failed");
    auto negotiate = read_request(ssl);
    if (!negotiate || !negotiate->nego_token) throw std::runtime_error("no NTLM NEGOTIATE");
    // The first call passes no context and has nctx filled in; the call for AUTHENTICATE continues
    // that same context.
    Bytes challenge = accept(table, cred, nctx, false, *negotiate->nego_token);
    SecPkgContext_AuthNtlmHash user_hash{1, {}};
    // The hash goes in between the two accept calls: the context does not exist before the first,
    // and the second needs the hash to check the client's response.
    std::memcpy(user_hash.NtlmHash, nt_hash_, sizeof nt_hash_);
    table->SetContextAttributesA(&nctx, SECPKG_ATTR_AUTH_NTLM_HASH, &user_hash, sizeof user_hash);
    TsRequest reply;
    // The announced version decides the form of the proofs checked below: 6 expects hashes, 3 the
    // key itself.
    reply.version = version_;
    reply.nego_token = challenge;
    write_request(ssl, reply);

    auto authenticate = read_request(ssl);
    if (!authenticate || !authenticate->nego_token || !authenticate->pub_key_auth)
      throw std::runtime_error("no NTLM AUTHENTICATE with pubKeyAuth");
    // Has to come before unseal, because the session keys that open pubKeyAuth exist only once
    // AUTHENTICATE has been accepted.
    accept(table, cred, nctx, true, *authenticate->nego_token);
    SecPkgContext_Sizes sizes{};
    table->QueryContextAttributesA(&nctx, SECPKG_ATTR_SIZES, &sizes);
    Bytes proof = unseal(table, nctx, sizes.cbSecurityTrailer, *authenticate->pub_key_auth, 0);
    // A missing nonce becomes an empty one. The branch for versions below 5 does not use it.
    Bytes nonce = authenticate->client_nonce.value_or(Bytes{});
    bool hashed = version_ >= 5;
    client_proof_matched = proof == (hashed ? binding_hash(kClientToServer, nonce, public_key) : public_key);

    Bytes other_key = public_key;
    // XOR with a nonzero value always changes the byte, so the key keeps its length and differs in
    // one place only. A client that compared just the length or the first bytes would accept it.
    other_key[other_key.size() / 2] ^= 0x55;
    Bytes answer;
    switch (confirmation_) {
      case Confirmation::Right:
        answer = hashed ? binding_hash(kServerToClient, nonce, public_key) : public_key;
        // Below version 5 the server answers with the key after adding one to its first byte; for
        // an RSA key that starts with 0x30 this sends 0x31. The increment is what tells the answer
        // apart from the client's own proof.
        if (!hashed) answer[0] = uint8_t(answer[0] + 1);
        break;
      case Confirmation::Reflected:
        // At version 3 this is the plain key without the increment, at version 6 the hash with the
        // client's label. Both are well-formed and wrong only in content.
        answer = proof;
        break;
      case Confirmation::OtherKey:
        answer = hashed ? binding_hash(kServerToClient, nonce, other_key) : other_key;
        if (!hashed) answer[0] = uint8_t(answer[0] + 1);
        break;
    }
    TsRequest confirmation;
    confirmation.version = version_;
    // Even the wrong answers are sealed with the real session, so the client can open them and has
    // to reject what they say. Sequence numbers run separately in each direction, and this is the
    // server's first message.
    confirmation.pub_key_auth = seal(table, nctx, sizes.cbSecurityTrailer, answer, 0);
    write_request(ssl, confirmation);
    confirmation_sent = true;

    // Whatever the client sends now, until it closes or its credentials have come.
    char buf[4096];
    int n;
    while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) {
      after_confirmation.append(buf, size_t(n));
      // A request may arrive split over several reads, so decoding is tried again on everything
      // received so far.
      Bytes so_far(after_confirmation.begin(), after_confirmation.end());
      if (auto creds = decode_ts_request(so_far); creds && creds->auth_info) {
        // Sequence number 1, because the client's pubKeyAuth was its message 0.
        Bytes opened = unseal(table, nctx, sizes.cbSecurityTrailer, *creds->auth_info, 1);
        credentials.assign(opened.begin(), opened.end());
        break;
      }
    }
    table->DeleteSecurityContext(&nctx);
    table->FreeCredentialsHandle(&cred);
  }

  // A single read may return less than asked. False means the peer closed, an error or the
  // timeout, possibly after part of the buffer was filled.
  static bool read_exact(int fd, uint8_t* p, size_t n) {
    while (n > 0) {
      ssize_t r = ::read(fd, p, n);
      if (r <= 0) return false;
      p += r;
      n -= size_t(r);
    }
    return true;
  }
  static bool ssl_read_exact(SSL* ssl, uint8_t* p, size_t n) {
    while (n > 0) {
      int r = SSL_read(ssl, p, int(n));
      if (r <= 0) return false;
      p += r;
      n -= size_t(r);
    }
    return true;
  }
  static std::optional<TsRequest> read_request(SSL* ssl) {
    return sk::testing::read_ts_request([ssl](uint8_t* p, size_t n) { return ssl_read_exact(ssl, p, n); });
  }
  static void write_request(SSL* ssl, const TsRequest& r) {
    Bytes b = encode_ts_request(r);
    // In OpenSSL's default mode a blocking write sends the whole buffer or fails, so any other
    // count is an error.
    if (SSL_write(ssl, b.data(), int(b.size())) != int(b.size())) throw std::runtime_error("TLS write failed");
  }
  // Runs one step of the NTLM handshake and returns the token to send back. The incoming token is
  // taken by value because SecBuffer needs a writable pointer.
  static Bytes accept(SecurityFunctionTableA* table, CredHandle& cred, CtxtHandle& ctx, bool have_ctx, Bytes token) {
    SecBuffer in{ULONG(token.size()), SECBUFFER_TOKEN, token.data()};
    SecBufferDesc in_desc{SECBUFFER_VERSION, 1, &in};
    Bytes out(12288);
    SecBuffer ob{ULONG(out.size()), SECBUFFER_TOKEN, out.data()};
    SecBufferDesc out_desc{SECBUFFER_VERSION, 1, &ob};
    ULONG attrs = 0;
    TimeStamp expiry;
    SECURITY_STATUS st = table->AcceptSecurityContext(
        &cred, have_ctx ? &ctx : nullptr, &in_desc,
        ASC_REQ_MUTUAL_AUTH | ASC_REQ_CONFIDENTIALITY | ASC_REQ_CONNECTION | ASC_REQ_USE_SESSION_KEY |
            ASC_REQ_SEQUENCE_DETECT | ASC_REQ_EXTENDED_ERROR,
        SECURITY_NATIVE_DREP, &ctx, &out_desc, &attrs, &expiry);
    if (st == SEC_I_COMPLETE_NEEDED || st == SEC_I_COMPLETE_AND_CONTINUE) table->CompleteAuthToken(&ctx, &out_desc);
    if (st != SEC_E_OK && st != SEC_I_CONTINUE_NEEDED && st != SEC_I_COMPLETE_NEEDED && st != SEC_I_COMPLETE_AND_CONTINUE)
      throw std::runtime_error("AcceptSecurityContext refused the client: " + std::to_string(uint32_t(st)));
    // cbBuffer went in as the capacity, 12288, and comes back as the number of bytes written.
    out.resize(ob.cbBuffer);
    return out;
  }
  // Lays the message out as signature first, then data, and encrypts the data in place. With a
  // 16-byte trailer, a 32-byte hash becomes 48 bytes.
  static Bytes seal(SecurityFunctionTableA* table, CtxtHandle& ctx, size_t trailer, const Bytes& plain, ULONG seq) {
    Bytes out(trailer + plain.size());
    std::memcpy(out.data() + trailer, plain.data(), plain.size());
    SecBuffer bufs[2] = {{ULONG(trailer), SECBUFFER_TOKEN, out.data()},
                         {ULONG(plain.size()), SECBUFFER_DATA, out.data() + trailer}};
    SecBufferDesc desc{SECBUFFER_VERSION, 2, bufs};
    if (table->EncryptMessage(&ctx, 0, &desc, seq) != SEC_E_OK) throw std::runtime_error("EncryptMessage failed");
    return out;
  }
  // Reverses seal on its own copy, since decryption overwrites the buffer. A bad signature or an
  // unexpected sequence number makes DecryptMessage fail, which ends up in failure.
  static Bytes unseal(SecurityFunctionTableA* table, CtxtHandle& ctx, size_t trailer, Bytes sealed, ULONG seq) {
    // Without this check the subtraction for the data size below would wrap around.
    if (sealed.size() < trailer) throw std::runtime_error("sealed message too short");
    SecBuffer bufs[2] = {{ULONG(trailer), SECBUFFER_TOKEN, sealed.data()},
                         {ULONG(sealed.size() - trailer), SECBUFFER_DATA, sealed.data() + trailer}};
    SecBufferDesc desc{SECBUFFER_VERSION, 2, bufs};
    ULONG qop = 0;
    if (table->DecryptMessage(&ctx, &desc, seq, &qop) != SEC_E_OK) throw std::runtime_error("DecryptMessage failed");
    return Bytes(sealed.begin() + std::ptrdiff_t(trailer), sealed.end());
  }

  sk::testing::TempDir dir_;
  uint8_t nt_hash_[16] = {};
  uint32_t version_;
  Confirmation confirmation_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// Puts a zero byte after each character: "ana" becomes 61 00 6E 00 61 00. That is right for ASCII
// only.
std::string utf16le(const std::string& ascii) {
  std::string out;
  for (char c : ascii) out += std::string{c, '\0'};
  return out;
}

}  // namespace

// Runs three confirmations against both proof forms. The two right ones show that the client does
// send the credentials when it should, so the silence in the other four means a refusal.
TEST(RdpCredssp, AWrongPublicKeyConfirmationIsRefusedBeforeTheCredentials) {
  struct Case {
    uint32_t version;
    Confirmation confirmation;
    const char* what;
  } cases[] = {
      {6, Confirmation::Right, "version 6, the right confirmation"},
      {6, Confirmation::Reflected, "version 6, the client's own proof reflected"},
      {6, Confirmation::OtherKey, "version 6, a confirmation over another key"},
      {3, Confirmation::Right, "version 3, the right confirmation"},
      {3, Confirmation::Reflected, "version 3, the key sent back unchanged"},
      {3, Confirmation::OtherKey, "version 3, another key"},
  };
  uint32_t channel = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RdpTestShell t("credssp");
    CredsspServer server(c.version, c.confirmation);
    std::string cfg = R"({"host":"127.0.0.1","security":"nla","username":"ana","port":)" + std::to_string(server.port()) + "}";
    ++channel;
    ASSERT_TRUE(t.open(cfg, channel, "credssp-" + std::to_string(channel), 800, 600, Json{{"password", kPassword}}));
    RecordedEvent ev;
    ASSERT_TRUE(t.sh.wait_event("ssh://hostkey", std::chrono::seconds(30), &ev));
    // The expected value is computed from the certificate file, not from anything the client
    // reported.
    EXPECT_EQ(ev.payload["fingerprint"], sk::testing::openssl_certificate_fingerprint(server.certificate()));
    ASSERT_TRUE(succeeded(t.sh.invoke("hostkey_respond", Json{{"requestId", ev.payload["requestId"]}, {"accept", true}})));
    // The session is awaited before join() because the server keeps reading until the client
    // closes or its credentials arrive.
    auto closed = t.wait_closed(channel);
    server.join();
    // Comes before the other results, which say little if the server stopped halfway.
    ASSERT_EQ(server.failure, "");
    ASSERT_TRUE(server.confirmation_sent);
    EXPECT_TRUE(server.client_proof_matched) << "the client's pubKeyAuth was not over the certificate's key";
    ASSERT_TRUE(closed);
    // True for the right confirmation as well: this server leaves once it has the credentials, so
    // no desktop session ever follows.
    EXPECT_TRUE((*closed)["error"].get<bool>());
    if (c.confirmation == Confirmation::Right) {
      // The server proved it holds the key: the password goes, sealed, in TSCredentials.
      EXPECT_NE(server.credentials.find(utf16le(kPassword)), std::string::npos) << "no credentials after a right confirmation";
    } else {
      EXPECT_EQ((*closed)["reason"],
                "autenticação recusada (usuário, senha ou domínio incorretos?) — [CredSSP] CredSSP: a chave pública "
                "confirmada pelo servidor não confere");
      EXPECT_EQ(server.after_confirmation, "") << "the client sent more after a wrong confirmation";
      EXPECT_EQ(server.credentials, "");
    }
  }
}
