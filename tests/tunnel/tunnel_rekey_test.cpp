// A local forward carrying data both ways through key re-exchanges started by the server (by bytes and
// by time) and by the client: every byte comes back once, in order, and the tunnel goes on.
#include <openssl/evp.h>

#include <random>

#include "tests/fixtures/rekey_cases.hpp"
#include "tests/tunnel/tunnel_fixture.hpp"
#include "tests/support/command_checks.hpp"

using namespace sk;
using namespace sk::testing;

namespace {

// Sends back whatever each client sends, until the client ends its side.
class EchoServer {
 public:
  EchoServer() {
    fd_ = hold_a_port(&port_);
    std::thread([fd = fd_] {
      for (;;) {
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) {
          ::close(fd);
          return;
        }
        std::thread([c] {
          std::vector<char> buf(64 * 1024);
          ssize_t n;
          while ((n = ::recv(c, buf.data(), buf.size(), 0)) > 0)
            if (::send(c, buf.data(), size_t(n), MSG_NOSIGNAL) != n) break;
          ::shutdown(c, SHUT_WR);
          ::close(c);
        }).detach();
      }
    }).detach();
  }
  // The listener ends; its thread closes it.
  ~EchoServer() { ::shutdown(fd_, SHUT_RDWR); }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

class Sha256 {
 public:
  Sha256() : md_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(md_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(md_); }
  void add(const void* p, size_t n) { EVP_DigestUpdate(md_, p, n); }
  std::string hex() {
    unsigned char out[32];
    unsigned len = 0;
    EVP_DigestFinal_ex(md_, out, &len);
    static const char* d = "0123456789abcdef";
    std::string s;
    for (unsigned i = 0; i < len; ++i) {
      s += d[out[i] >> 4];
      s += d[out[i] & 15];
    }
    return s;
  }

 private:
  EVP_MD_CTX* md_;
};

class TunnelRekey : public SshTest, public ::testing::WithParamInterface<RekeyCase> {};

}  // namespace

// 32 MiB through the forward and back (64 MiB on the SSH connection) with a re-exchange at about every
// megabyte: what returns is what was sent, and the tunnel takes a new client afterwards.
TEST_P(TunnelRekey, ForwardCarriesDataThroughRekeys) {
  const RekeyCase& c = GetParam();
  ClientRekeyLimits limits(c);
  EchoServer echo;
  fs::path dir = test_root() / (std::string("tunnel-rekey-") + c.name);
  fs::create_directories(dir);
  fs::path key = dir / "id_ed25519";
  if (!fs::exists(key)) keygen(key, "ed25519");
  Sshd::Options o;
  o.log_level = "DEBUG1";
  o.extra_config = "AllowTcpForwarding yes\nPermitOpen 127.0.0.1:" + std::to_string(echo.port()) +
                   "\nRekeyLimit " + c.server_limit + "\n";
  Sshd server(dir / "sshd", o);
  server.authorize(key.string() + ".pub");
  std::string conn_id = std::string("c-rekey-") + c.name;
  Json conn = sk::testing::connection(server.port(), key_auth(key));
  conn["id"] = conn_id;
  std::string tunnel_id = std::string("rekey-") + c.name;
  uint16_t local = start_on_free_port([&](uint16_t port) {
    tunnel_started(sh().invoke("tunnel_start", {{"tunnel", tunnel_json(tunnel_id, "local", port, conn_id, {{"127.0.0.1", echo.port()}})},
                                                {"connection", conn}}));
  });
  size_t exchanges_before = server.key_exchanges();

  constexpr size_t kBytes = 32u << 20;
  int fd = dial(local);
  ASSERT_GE(fd, 0);
  timeval tv{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string sent_digest;
  std::thread writer([&] {
    Sha256 sha;
    std::minstd_rand rng(11);
    std::vector<uint8_t> chunk(256 * 1024);
    for (size_t sent = 0; sent < kBytes;) {
      size_t n = std::min(chunk.size(), kBytes - sent);
      for (size_t i = 0; i < n; ++i) chunk[i] = uint8_t(rng() >> 7);
      sha.add(chunk.data(), n);
      for (size_t off = 0; off < n;) {
        ssize_t w = ::send(fd, chunk.data() + off, n - off, MSG_NOSIGNAL);
        if (w <= 0) return;
        off += size_t(w);
      }
      sent += n;
    }
    sent_digest = sha.hex();
    ::shutdown(fd, SHUT_WR);
  });
  Sha256 back;
  size_t received = 0;
  std::vector<char> buf(64 * 1024);
  ssize_t n;
  while ((n = ::recv(fd, buf.data(), buf.size(), 0)) > 0) {
    back.add(buf.data(), size_t(n));
    received += size_t(n);
  }
  writer.join();
  ::close(fd);
  EXPECT_EQ(received, kBytes);
  EXPECT_EQ(back.hex(), sent_digest);
  // About one a megabyte each way: a re-exchange lets data on while it runs, so the slower the machine
  // the further the bytes run past each limit (30 of a possible 32 were seen under a sanitizer).
  EXPECT_GT(server.key_exchanges(), exchanges_before + 20);

  // The tunnel goes on.
  int again = dial(local);
  ASSERT_GE(again, 0);
  ASSERT_EQ(::send(again, "ola", 3, MSG_NOSIGNAL), 3);
  ::shutdown(again, SHUT_WR);
  EXPECT_EQ(read_all(again), "ola");
  ::close(again);
  EXPECT_EQ(statuses(sh(), tunnel_id), std::vector<Json>{status_json(tunnel_id, "active", nullptr, nullptr)});
  EXPECT_EQ(*sh().invoke("tunnel_stop", {{"tunnelId", tunnel_id}}), Json(true));
  EXPECT_TRUE(port_closes(local));
}

INSTANTIATE_TEST_SUITE_P(Starters, TunnelRekey, rekey_starters(), rekey_case_name);
