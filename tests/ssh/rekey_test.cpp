// Long terminal sessions through key re-exchanges with OpenSSH, started by the server (by bytes and by
// time) and by the client: every byte arrives once, in order, and the session goes on. And the end,
// with its reason, of a session whose server breaks the rules of the re-exchange.
#include <openssl/evp.h>

#include <random>

#include "ssh/owner_thread.hpp"
#include "ssh/terminal.hpp"
#include "tests/fixtures/flood_sshd.hpp"
#include "tests/fixtures/rekey_cases.hpp"
#include "tests/ssh/ssh_fixture.hpp"
#include "tests/support/build_kind.hpp"
#include "tests/support/command_checks.hpp"

using namespace sk;
using namespace sk::testing;

namespace {

// Under AddressSanitizer a flood of the full size outlasts its test on a busy machine: a smaller one
// still goes through a re-exchange at every megabyte.
constexpr uint64_t kFloodBytes = (kUnderAddressSanitizer ? 100ull : 300ull) << 20;
const std::string kStart = "<<INICIO>>";
const std::string kEnd = "<<FIM ";

std::string hex(const unsigned char* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

// A terminal's event channel that digests a flood instead of keeping it: the bytes between "<<INICIO>>"
// and the announced count are counted and hashed; the text after them is kept, as is everything before
// the start and the "closed" message.
class FloodChannel final : public PageChannel {
 public:
  explicit FloodChannel(uint64_t expected) : expected_(expected), md_(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(md_, EVP_sha256(), nullptr);
  }
  ~FloodChannel() override { EVP_MD_CTX_free(md_); }

  void send(const Json& m) override {
    std::lock_guard lk(m_);
    if (m["type"] == "closed") {
      closed_ = m;
    } else if (auto b = base64_decode(m["data"].get<std::string>())) {
      take(b->data(), b->size());
    }
    cv_.notify_all();
  }
  void send_bytes(std::vector<uint8_t>) override {}

  // Waits for the trailer "<<FIM hex>>" after the flood; gives the hex digest it names.
  std::optional<std::string> wait_trailer(std::chrono::seconds limit) {
    std::unique_lock lk(m_);
    cv_.wait_for(lk, limit, [&] { return trailer_done() || closed_; });
    if (!trailer_done()) return std::nullopt;
    auto at = after_.find(kEnd);
    return after_.substr(at + kEnd.size(), 64);
  }
  bool wait_started(std::chrono::seconds limit) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, limit, [&] { return started_; });
  }
  std::optional<Json> wait_closed(std::chrono::seconds limit) {
    std::unique_lock lk(m_);
    cv_.wait_for(lk, limit, [&] { return closed_.has_value(); });
    return closed_;
  }
  uint64_t counted() {
    std::lock_guard lk(m_);
    return counted_;
  }
  std::string digest() {
    std::lock_guard lk(m_);
    return digest_;
  }
  std::optional<Json> closed() {
    std::lock_guard lk(m_);
    return closed_;
  }
  std::string before() {
    std::lock_guard lk(m_);
    return before_;
  }

 private:
  bool trailer_done() const {
    auto at = after_.find(kEnd);
    return at != std::string::npos && after_.find(">>", at) != std::string::npos;
  }
  void take(const uint8_t* p, size_t n) {
    while (n > 0) {
      if (!started_) {
        before_.append(reinterpret_cast<const char*>(p), n);
        auto at = before_.find(kStart);
        if (at == std::string::npos) return;
        started_ = true;
        std::string rest = before_.substr(at + kStart.size());
        before_.resize(at);
        take(reinterpret_cast<const uint8_t*>(rest.data()), rest.size());
        return;
      }
      if (counted_ < expected_) {
        size_t k = size_t(std::min<uint64_t>(n, expected_ - counted_));
        EVP_DigestUpdate(md_, p, k);
        counted_ += k;
        p += k;
        n -= k;
        if (counted_ == expected_) {
          unsigned char out[32];
          unsigned len = 0;
          EVP_DigestFinal_ex(md_, out, &len);
          digest_ = hex(out, len);
        }
        continue;
      }
      after_.append(reinterpret_cast<const char*>(p), n);
      return;
    }
  }

  uint64_t expected_;
  EVP_MD_CTX* md_;
  std::mutex m_;
  std::condition_variable cv_;
  bool started_ = false;
  uint64_t counted_ = 0;
  std::string before_, after_, digest_;
  std::optional<Json> closed_;
};

// ssh_open with the flood channel, as the command would run it.
Status open_terminal(const std::string& id, const Json& conn, const std::string& pass, std::shared_ptr<FloodChannel> ch) {
  Json args{{"sessionId", id}, {"connection", conn}, {"cols", 80}, {"rows", 24}, {"secret", {{"password", pass}}}};
  auto parsed = json::read_ssh_open_args(args);
  if (!parsed) throw std::runtime_error(parsed.error());
  std::promise<Status> p;
  auto f = p.get_future();
  struct Run {
    static Task<void> go(SshOpenArgs a, PageChannelPtr c, std::promise<Status>* p) {
      auto r = co_await ssh_open(std::move(a), std::move(c));
      p->set_value(std::move(r));
    }
  };
  spawn_task(Run::go(std::move(*parsed), ch, &p));
  return f.get();
}

// The command that floods the terminal of an OpenSSH server: the tty passes the bytes unchanged, and
// the echo of the typed line shows the markers split, so only the output matches them.
std::string openssh_flood_command(uint64_t n) {
  return "stty -echo -opost; f=$(mktemp); head -c " + std::to_string(n) +
         " /dev/urandom > $f; printf '<<INI''CIO>>'; cat $f; printf '<<FIM %s>>' $(sha256sum < $f | cut -c1-64);"
         " rm -f $f\n";
}

class RekeyTest : public SshTest, public ::testing::WithParamInterface<RekeyCase> {};

}  // namespace

// 300 MB of output through a re-exchange at every megabyte (and every 5 s), started by the server or
// by us: every byte arrives once and in order, and the session goes on.
TEST_P(RekeyTest, TerminalFloodSurvivesRekeys) {
  const RekeyCase& c = GetParam();
  ClientRekeyLimits limits(c);
  Sshd server(test_root() / "rekey", {.root_password = kRootPassword,
                                      .extra_config = std::string("RekeyLimit ") + c.server_limit,
                                      .log_level = "DEBUG1"});
  std::string id = std::string("rekey-") + c.name;
  auto ch = std::make_shared<FloodChannel>(kFloodBytes);
  auto opened = open_terminal(id, connection(server.port(), password_auth()), kRootPassword, ch);
  ASSERT_TRUE(opened) << opened.error().display();
  ASSERT_TRUE(succeeded(sh().invoke("ssh_write", write_args(id, openssh_flood_command(kFloodBytes)))));
  auto named = ch->wait_trailer(std::chrono::seconds(240));
  ASSERT_TRUE(named) << "received " << ch->counted() << " bytes; closed: " << ch->closed().value_or(Json()).dump();
  EXPECT_EQ(ch->counted(), kFloodBytes);
  EXPECT_EQ(ch->digest(), *named);
  // The flood really went through re-exchanges (at about every megabyte).
  EXPECT_GT(server.key_exchanges(), (kFloodBytes >> 20) / 3);
  ASSERT_TRUE(succeeded(sh().invoke("ssh_write", write_args(id, "exit 7\n"))));
  auto closed = ch->wait_closed(std::chrono::seconds(30));
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->dump(), R"({"type":"closed","reason":null,"code":7})");
}

INSTANTIATE_TEST_SUITE_P(Starters, RekeyTest, rekey_starters(), rekey_case_name);

// Input written while the server re-keys: 64 MB typed into a raw terminal arrive whole (the server's
// own checksum of what it read matches).
TEST_F(SshTest, InputSurvivesServerRekeys) {
  Sshd server(test_root() / "rekey", {.root_password = kRootPassword, .extra_config = "RekeyLimit 1M 5s", .log_level = "DEBUG1"});
  std::string id = "rekey-input";
  auto ch = std::make_shared<FloodChannel>(0);
  auto opened = open_terminal(id, connection(server.port(), password_auth()), kRootPassword, ch);
  ASSERT_TRUE(opened) << opened.error().display();
  constexpr size_t kInput = 64u << 20;
  ASSERT_TRUE(succeeded(sh().invoke("ssh_write", write_args(id, "stty raw -echo; printf '<<INI''CIO>>'; printf '<<FIM %s>>' $(head -c " +
                                                          std::to_string(kInput) + " | sha256sum | cut -c1-64)\n"))));
  ASSERT_TRUE(ch->wait_started(std::chrono::seconds(30)));
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  std::minstd_rand rng(7);
  for (size_t sent = 0; sent < kInput;) {
    SessionMsg m;
    m.kind = SessionMsg::Kind::Data;
    m.data.resize(std::min<size_t>(1u << 20, kInput - sent));
    for (auto& b : m.data) b = uint8_t(rng() >> 7);
    EVP_DigestUpdate(md, m.data.data(), m.data.size());
    sent += m.data.size();
    ASSERT_TRUE(send_to_session(id, std::move(m)));
  }
  unsigned char out[32];
  unsigned len = 0;
  EVP_DigestFinal_ex(md, out, &len);
  EVP_MD_CTX_free(md);
  auto named = ch->wait_trailer(std::chrono::seconds(240));
  ASSERT_TRUE(named) << "closed: " << ch->closed().value_or(Json()).dump();
  EXPECT_EQ(*named, hex(out, len));
  EXPECT_GT(server.key_exchanges(), 20u);
  ASSERT_TRUE(succeeded(sh().invoke("ssh_close", {{"sessionId", id}})));
  ASSERT_TRUE(ch->wait_closed(std::chrono::seconds(30)));
}

// An asyncssh 2.10 server goes on sending channel data after its own KEXINIT, before the exchange
// has ended with its NEWKEYS, which RFC 4253 (section 7.1) forbids; libssh 0.10 refuses that data and
// ends the connection. When the server starts the exchange, by bytes or by time, the packet that set
// it off already follows its KEXINIT. (It answers an exchange we start the same way, unless its send
// window happens to be spent until the exchange is over.) The end is never silent: the session's
// "closed" names the library's reason.
TEST_F(SshTest, ServerThatSendsDataInsideTheRekeyEndsTheSessionWithAReason) {
  struct Case {
    const char* name;
    uint64_t rekey_bytes;
    double rekey_seconds;
  };
  const Case cases[] = {{"by bytes", 1 << 20, 0}, {"by time", 0, 8}};
  // Far more than can pass before the server's re-exchange at 8 s, however fast the machine: the
  // session must end in the exchange, not after the flood.
  constexpr uint64_t kEndless = 64ull << 30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FloodSshd server(test_root() / "rekey-asyncssh",
                     {.password = kRootPassword, .rekey_bytes = c.rekey_bytes, .rekey_seconds = c.rekey_seconds});
    std::string id = std::string("rekey-asyncssh-") + c.name;
    auto ch = std::make_shared<FloodChannel>(kEndless);
    auto opened = open_terminal(id, connection(server.port(), password_auth()), kRootPassword, ch);
    ASSERT_TRUE(opened) << opened.error().display();
    ASSERT_TRUE(succeeded(sh().invoke("ssh_write", write_args(id, "flood " + std::to_string(kEndless) + "\n"))));
    auto closed = ch->wait_closed(std::chrono::seconds(120));
    ASSERT_TRUE(closed) << "received " << ch->counted() << " bytes";
    EXPECT_EQ(*closed, (Json{{"type", "closed"}, {"reason", "SSH: Packet filter: rejected packet (type 94)"}, {"code", nullptr}}));
    EXPECT_LT(ch->counted(), kEndless);
  }
}
