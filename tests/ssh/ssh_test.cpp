// SSH connections and terminal sessions against a real OpenSSH server on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "tests/fixtures/reference_fingerprints.hpp"
#include "tests/fixtures/sshd.hpp"
#include "lib/base64.hpp"
#include "support/headless/headless_shell.hpp"
#include "ssh/connect.hpp"
#include "ssh/keys.hpp"
#include "ssh/stream.hpp"
#include "state/app_state.hpp"

using namespace sk;
using namespace sk::testing;

namespace {

// Both ends use this one value: the test servers are started with it as root's password and the
// client logs in with it, so a refusal in these tests comes from what a case changes, not from a
// mismatch here.
const char* kRootPassword = "s3nha-de-teste";

// The lambda runs once, on the first call, and later calls return the same path. The process id
// keeps parallel runs apart.
fs::path test_root() {
  static fs::path p = [] {
    auto d = fs::temp_directory_path() / ("skarvel-ssh-test-" + std::to_string(::getpid()));
    // Process ids come round again, so a folder left by an earlier process with this id is emptied
    // before use. Otherwise old server files or recorded host keys could change what a test sees.
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
  }();
  return p;
}

// How the fake user answers trust prompts.
enum class Answer { Accept, Reject, Ignore };

// One shell and one answering thread shared by the tests of this program. Known hosts and the
// prompt count therefore carry over from test to test, which is why tests compare the count with a
// value taken beforehand instead of a fixed number.
class Env {
 public:
  static Env& get() {
    // Allocated and never deleted: the detached thread keeps using this object through `this` for
    // as long as the program runs, so it must not be destroyed at exit.
    static Env* e = new Env();
    return *e;
  }
  HeadlessShell& shell() { return *shell_; }
  void set_answer(Answer a) { answer_ = a; }
  int prompts() const { return prompts_.load(); }
  // Returns a copy made under the lock, because the answering thread may replace the record at any
  // moment.
  Json last_prompt() {
    std::lock_guard lk(m_);
    return last_;
  }

 private:
  Env() {
    shell_ = std::make_unique<HeadlessShell>(test_root() / "data", test_root() / "home");
    // Setup has to succeed before the thread starts, as the thread uses the shell at once. A
    // failure throws, so no test goes on with a half-started shell.
    if (!shell_->run_setup()) throw std::runtime_error("setup failed");
    responder_ = std::thread([this] {
      // The number of prompts handled so far. It is passed to wait_event and grows by one for each
      // event received, so a timeout of 200 ms repeats the same wait and a received event moves on
      // to the next.
      size_t seen = 0;
      for (;;) {
        RecordedEvent ev;
        if (!shell_->wait_event("ssh://hostkey", std::chrono::milliseconds(200), &ev, seen)) continue;
        ++seen;
        // The count and the payload are both updated before the answer goes out. A connect that
        // ended because of that answer therefore finds prompts() and last_prompt() already
        // describing its own prompt.
        ++prompts_;
        {
          std::lock_guard lk(m_);
          last_ = ev.payload;
        }
        Answer a = answer_.load();
        // No answer is sent, so the prompt stays open and the connect waiting on it runs into its
        // deadline. The payload is kept, which lets the test answer later with its requestId.
        if (a == Answer::Ignore) continue;
        shell_->invoke("hostkey_respond", {{"requestId", ev.payload["requestId"]}, {"accept", a == Answer::Accept}});
      }
    });
    // The loop has no exit, so a join would never return.
    responder_.detach();
  }
  std::unique_ptr<HeadlessShell> shell_;
  std::thread responder_;
  std::atomic<Answer> answer_{Answer::Accept};
  std::atomic<int> prompts_{0};
  // Guards last_ alone; the answer and the count are atomics and are read without it.
  std::mutex m_;
  Json last_;
};

// The record's id comes from the port, so two records for the same port share an id. The timeout
// covers the whole connect, including the wait for the user's answer to a trust prompt.
Json connection(uint16_t port, Json auth, std::string host = "127.0.0.1", uint32_t timeout = 15) {
  return Json{{"id", "conn-" + std::to_string(port)},
              {"protocol", "ssh"},
              {"ssh", {{"host", host}, {"port", port}, {"username", "root"}, {"auth", auth}, {"connectTimeoutSecs", timeout}}}};
}
Json password_auth() { return Json{{"method", "password"}}; }
Json key_auth(const fs::path& key, std::optional<std::string> cert = std::nullopt) {
  Json a{{"method", "privateKey"}, {"keyPath", key.string()}};
  // Without a certificate the field is left out altogether, which is a different input from a
  // blank path; CertificateLogin tries both.
  if (cert) a["certPath"] = *cert;
  return a;
}

// ssh_connect through the runtime, as a command task would.
Result<std::shared_ptr<SshClient>> connect(const Json& conn_json, std::optional<Secret> secret) {
  auto node = json::read_connection_node(conn_json);
  // An unreadable record is a mistake in the test, so it throws instead of becoming an error text
  // that a test could compare. A record that merely lacks "ssh" is expected to pass here and be
  // refused by ssh_connect.
  if (!node) throw std::runtime_error(node.error());
  std::promise<Result<std::shared_ptr<SshClient>>> p;
  auto f = p.get_future();
  struct Run {
    // The node and the secret are taken by value so that they live in the coroutine's own frame
    // across the co_await. The promise is passed by pointer and stays on the caller's stack, which
    // holds because the caller blocks on the future until the value is set.
    static Task<void> go(ConnectionNode n, std::optional<Secret> s, std::promise<Result<std::shared_ptr<SshClient>>>* p) {
      auto r = co_await ssh_connect(std::move(n), std::move(s));
      p->set_value(std::move(r));
    }
  };
  spawn_task(Run::go(*node, std::move(secret), &p));
  return f.get();
}

// Turns a result into one text that can be compared: "connected" on success, otherwise the
// displayed error. The client obtained is released on return, so this suits tests that need no
// open connection afterwards.
std::string connect_error(const Json& conn_json, std::optional<Secret> secret) {
  auto r = connect(conn_json, std::move(secret));
  if (r) return "connected";
  return r.error().display();
}

Secret password(std::string p) { return Secret{std::move(p), std::nullopt}; }
Secret passphrase(std::string p) { return Secret{std::nullopt, std::move(p)}; }

// Output of a session channel decoded and joined.
std::string output_of(const std::vector<Json>& msgs) {
  std::string out;
  // Messages of other types and chunks that fail to decode are skipped. Joining the chunks first
  // lets a search find text that was split between two messages.
  for (const auto& m : msgs)
    if (m["type"] == "data") {
      auto b = base64_decode(m["data"].get<std::string>());
      if (b) out.append(b->begin(), b->end());
    }
  return out;
}

// The empty check comes first because back() on an empty vector is undefined. "closed" has to be
// the last message, so anything delivered after it makes this false again.
bool has_closed(const std::vector<Json>& msgs) { return !msgs.empty() && msgs.back()["type"] == "closed"; }

Json write_args(const std::string& id, const std::string& text) {
  Json data = Json::array();
  // Going through unsigned char keeps bytes above 127 positive: "é" in UTF-8 becomes 195 and 169,
  // where a signed char would give negative numbers. The command takes byte values and refuses
  // 256, as CommandArgumentErrors checks.
  for (unsigned char c : text) data.push_back(int(c));
  return Json{{"sessionId", id}, {"data", data}};
}

class SshTest : public ::testing::Test {
 protected:
  // The answer lives in the shared Env, so a test that ended with Reject or Ignore would otherwise
  // pass that on to the next one.
  void SetUp() override { Env::get().set_answer(Answer::Accept); }
  HeadlessShell& sh() { return Env::get().shell(); }
  static uint32_t next_channel() {
    // Static and atomic, so numbers are not reused between tests; the first one handed out is
    // 1001. A repeated number would mix the messages of two sessions in one channel.
    static std::atomic<uint32_t> k{1000};
    return ++k;
  }
};

}  // namespace

TEST_F(SshTest, PasswordLoginRefusalAndMissingPassword) {
  Sshd server(test_root() / "pw", {.root_password = kRootPassword});
  auto conn = connection(server.port(), password_auth());
  auto ok = connect(conn, password(kRootPassword));
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_FALSE((*ok)->is_closed());
  EXPECT_EQ(connect_error(conn, password("errada")), "autenticação recusada para root@127.0.0.1");
  EXPECT_EQ(connect_error(conn, std::nullopt), "nenhuma senha informada para esta conexão");
  // An empty password is still a password: it gets the server's refusal, while an absent one gets
  // its own message.
  EXPECT_EQ(connect_error(conn, password("")), "autenticação recusada para root@127.0.0.1");
  auto no_ssh = Json{{"id", "x"}, {"protocol", "sftp"}};
  EXPECT_EQ(connect_error(no_ssh, std::nullopt), "conexão sem configuração SSH");
}

TEST_F(SshTest, PrivateKeyFormats) {
  Sshd server(test_root() / "keys", {});
  fs::path dir = test_root() / "keys" / "client";
  fs::create_directories(dir);
  struct Case {
    std::string name, type, format, pass;
    int ppk = 0;  // PuTTY version to convert to
  };
  std::vector<Case> cases = {
      {"openssh_ed25519", "ed25519", "", ""},
      {"openssh_ed25519_enc", "ed25519", "", "frase"},
      {"openssh_rsa", "rsa", "", ""},
      {"openssh_ecdsa_enc", "ecdsa", "", "frase"},
      {"pkcs1_rsa", "rsa", "PEM", ""},
      {"pkcs1_rsa_enc", "rsa", "PEM", "frase"},
      {"sec1_ecdsa", "ecdsa", "PEM", ""},
      {"pkcs8_ecdsa", "ecdsa", "PKCS8", ""},
      {"pkcs8_rsa_enc", "rsa", "PKCS8", "frase"},
      {"ppk2_rsa", "rsa", "", "", 2},
      {"ppk2_ed25519_enc", "ed25519", "", "frase", 2},
      {"ppk3_ed25519", "ed25519", "", "", 3},
      {"ppk3_ecdsa_enc", "ecdsa", "", "frase", 3},
      {"ppk3_rsa_enc", "rsa", "", "frase", 3},
  };
  // Each round makes a key, authorizes its public half, converts it if asked and logs in. For
  // ppk3_rsa_enc, keygen writes an unencrypted RSA key, to_ppk writes version 3 encrypted with
  // "frase", and the login uses the .ppk file.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path key = dir / c.name;
    // For a PuTTY case the source key is written without a passphrase, and the passphrase is
    // applied by the conversion instead.
    keygen(key, c.type, c.ppk ? "" : c.pass, c.format);
    // This has to come before `key` is pointed at the .ppk file, since the public half lies beside
    // the original key.
    server.authorize(key.string() + ".pub");
    if (c.ppk) {
      fs::path ppk = dir / (c.name + ".ppk");
      to_ppk(key, ppk, c.ppk, c.pass);
      key = ppk;
    }
    auto conn = connection(server.port(), key_auth(key));
    std::optional<Secret> secret;
    // Unencrypted keys are tried with no secret at all, so these cases also show that none is
    // demanded.
    if (!c.pass.empty()) secret = passphrase(c.pass);
    auto r = connect(conn, secret);
    EXPECT_TRUE(r) << (r ? "" : r.error().display());
    if (!c.pass.empty()) {
      std::string prefix = "não foi possível ler a chave " + key.string() + ": ";
      // rfind(prefix, 0) == 0 means "starts with". The comparison stops at the prefix, leaving
      // open the reason that follows it for each key format.
      EXPECT_EQ(connect_error(conn, passphrase("outra")).rfind(prefix, 0), 0u) << connect_error(conn, passphrase("outra"));
      EXPECT_EQ(connect_error(conn, std::nullopt).rfind(prefix, 0), 0u) << connect_error(conn, std::nullopt);
    }
  }
  // A key the server does not know: refused; a missing file and an empty path: the key message.
  fs::path stranger = dir / "stranger";
  keygen(stranger, "ed25519");
  // The key is readable but was never authorized, so this is the server's refusal and not a
  // key-reading error.
  EXPECT_EQ(connect_error(connection(server.port(), key_auth(stranger)), std::nullopt),
            "autenticação recusada para root@127.0.0.1");
  EXPECT_EQ(connect_error(connection(server.port(), key_auth(dir / "absent")), std::nullopt),
            "não foi possível ler a chave " + (dir / "absent").string() + ": No such file or directory");
  EXPECT_EQ(connect_error(connection(server.port(), key_auth("")), std::nullopt).rfind("não foi possível ler a chave : ", 0), 0u);
}

TEST_F(SshTest, CertificateLogin) {
  Sshd server(test_root() / "cert", {});
  fs::path dir = test_root() / "cert" / "client";
  fs::create_directories(dir);
  fs::path key = dir / "id_ed25519";
  keygen(key, "ed25519");
  server.sign(key.string() + ".pub");  // id_ed25519-cert.pub beside the key; the key itself is not authorized
  ASSERT_TRUE(fs::exists(key.string() + "-cert.pub"));
  auto r = connect(connection(server.port(), key_auth(key)), std::nullopt);
  EXPECT_TRUE(r) << (r ? "" : r.error().display());
  // A certificate path of blanks counts as none given, so the one beside the key is used. The
  // login proves it: the bare key is not authorized and would be refused.
  auto blank = connect(connection(server.port(), key_auth(key, " \t")), std::nullopt);
  EXPECT_TRUE(blank) << (blank ? "" : blank.error().display());
  // Without the certificate file beside it the bare key is refused.
  fs::path other = dir / "other";
  keygen(other, "ed25519");
  fs::create_directories(other.string() + "-cert.pub");  // a folder of that name does not count
  EXPECT_EQ(connect_error(connection(server.port(), key_auth(other)), std::nullopt),
            "autenticação recusada para root@127.0.0.1");
  // A given certificate path that is missing, or a plain public key.
  std::string missing = (dir / "missing-cert.pub").string();
  // id_ed25519-cert.pub still lies beside this key and would log in. The error shows that a path
  // given explicitly is not replaced by the neighbouring certificate.
  EXPECT_EQ(connect_error(connection(server.port(), key_auth(key, missing)), std::nullopt),
            "não foi possível ler o certificado " + missing + ": No such file or directory");
  std::string plain = key.string() + ".pub";
  EXPECT_EQ(connect_error(connection(server.port(), key_auth(key, plain)), std::nullopt).rfind("não foi possível ler o certificado " + plain + ": ", 0), 0u);
}

TEST_F(SshTest, RsaKeyWithSha2Signature) {
  fs::path dir = test_root() / "rsa";
  fs::create_directories(dir);
  fs::path key = dir / "id_rsa";
  keygen(key, "rsa");
  // The server takes SHA-2 signatures only: the key signs as rsa-sha2-512 from its server-sig-algs.
  Sshd server(dir, {.extra_config = "PubkeyAcceptedAlgorithms rsa-sha2-512"});
  server.authorize(key.string() + ".pub");
  auto r = connect(connection(server.port(), key_auth(key)), std::nullopt);
  EXPECT_TRUE(r) << (r ? "" : r.error().display());
  EXPECT_NE(server.log().find("Accepted publickey for root"), std::string::npos);
}

TEST_F(SshTest, RsaSignatureFollowsServerSigAlgs) {
  fs::path dir = test_root() / "sigalgs";
  fs::create_directories(dir);
  fs::path key = dir / "id_rsa";
  keygen(key, "rsa");
  // Each server lists `algs` in server-sig-algs and takes only a signature made with `expected`.
  struct Case {
    std::string algs, expected;
  };
  // The two lists holding both SHA-2 names put them in opposite orders and both expect
  // rsa-sha2-512, so the choice follows strength, not the server's order. ssh-rsa is expected
  // where the server lists nothing else.
  for (const Case& c : std::vector<Case>{{"ssh-rsa", "ssh-rsa"},
                                         {"rsa-sha2-256", "rsa-sha2-256"},
                                         {"rsa-sha2-256,rsa-sha2-512", "rsa-sha2-512"},
                                         {"rsa-sha2-512,rsa-sha2-256,ssh-rsa", "rsa-sha2-512"}}) {
    SCOPED_TRACE(c.algs);
    OddSshd server(dir, key.string() + ".pub", c.algs, c.expected);
    auto r = connect(connection(server.port(), key_auth(key)), std::nullopt);
    EXPECT_TRUE(r) << (r ? "" : r.error().display());
  }
  // The check itself bites: a server that takes only SHA-1 while listing SHA-2 refuses the login.
  OddSshd strict(dir, key.string() + ".pub", "rsa-sha2-512", "ssh-rsa");
  EXPECT_EQ(connect_error(connection(strict.port(), key_auth(key)), std::nullopt), "autenticação recusada para root@127.0.0.1");
}

TEST_F(SshTest, ChannelAsByteStream) {
  Sshd server(test_root() / "stream", {.root_password = kRootPassword});
  auto client = connect(connection(server.port(), password_auth()), password(kRootPassword));
  ASSERT_TRUE(client) << client.error().display();
  struct Run {
    // Holding the client by shared_ptr keeps the connection alive across the awaits. Every path
    // sets the promise once before leaving, as the test blocks on it; the failing steps put their
    // name in the text.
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
      // Five bytes are enough: four of length, then the type at got[4]. A read may bring fewer, so
      // chunks are gathered until then; an error or an empty read ends the loop and gives "short
      // reply".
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
  spawn_task(Run::go(*client, &p));
  EXPECT_EQ(f.get(), "type 2");
}

TEST_F(SshTest, PartialSuccessCountsAsRefusal) {
  fs::path dir = test_root() / "partial";
  // The server demands both methods in turn, so the valid key earns a partial success and the
  // password is still owed. With a privateKey record that must end as a refusal, not as a
  // connection.
  Sshd server(dir, {.root_password = kRootPassword, .extra_config = "AuthenticationMethods publickey,password"});
  fs::path key = dir / "id";
  keygen(key, "ed25519");
  server.authorize(key.string() + ".pub");
  EXPECT_EQ(connect_error(connection(server.port(), key_auth(key)), std::nullopt),
            "autenticação recusada para root@127.0.0.1");
}

TEST_F(SshTest, HostKeyPromptAcceptRejectAndChange) {
  fs::path dir = test_root() / "hostkey";
  // The port is fixed in advance because both servers must be reached at the same address for the
  // second key to count as a change.
  uint16_t port = free_port();
  auto conn = connection(port, password_auth());
  std::string first_key;
  {
    // This server lives in its own block so that it is gone, and the port free, before the changed
    // one starts.
    Sshd server(dir, {.root_password = kRootPassword, .port = port});
    first_key = ssh_keygen_fingerprint(server.host_public_key());
    Env::get().set_answer(Answer::Reject);
    int before = Env::get().prompts();
    EXPECT_EQ(connect_error(conn, password(kRootPassword)), "chave do host rejeitada");
    EXPECT_EQ(Env::get().prompts(), before + 1);
    Json p = Env::get().last_prompt();
    EXPECT_EQ(p["kind"], "ssh");
    EXPECT_EQ(p["host"], "127.0.0.1");
    EXPECT_EQ(p["port"], port);
    EXPECT_EQ(p["algorithm"], "ssh-ed25519");
    EXPECT_EQ(p["fingerprint"], first_key);
    EXPECT_EQ(server.log().find("password for root"), std::string::npos);  // nothing was sent

    Env::get().set_answer(Answer::Accept);
    // The rejection above must have stored nothing, so this connect prompts again. Accepting
    // records the key, which is the one later shown as "previous".
    EXPECT_EQ(connect_error(conn, password(kRootPassword)), "connected");
    EXPECT_EQ(Env::get().prompts(), before + 2);
    EXPECT_EQ(connect_error(conn, password(kRootPassword)), "connected");  // known now: no prompt
    EXPECT_EQ(Env::get().prompts(), before + 2);
  }
  // The same address with another host key prompts again, showing the previous record.
  Sshd changed(dir, {.root_password = kRootPassword, .port = port, .new_host_key = true});
  Env::get().set_answer(Answer::Reject);
  int before = Env::get().prompts();
  EXPECT_EQ(connect_error(conn, password(kRootPassword)), "chave do host rejeitada");
  EXPECT_EQ(Env::get().prompts(), before + 1);
  EXPECT_EQ(Env::get().last_prompt()["fingerprint"], ssh_keygen_fingerprint(changed.host_public_key()));
  EXPECT_EQ(Env::get().last_prompt()["previous"]["fingerprint"], first_key);
  // The password must not reach a server whose changed key was rejected: its log shows no password
  // attempt.
  EXPECT_EQ(changed.log().find("password for root"), std::string::npos);
}

TEST_F(SshTest, PromptAnsweredAfterTheDeadline) {
  fs::path dir = test_root() / "late";
  Sshd server(dir, {.root_password = kRootPassword});
  // One second is long enough for the prompt to appear and short enough to expire while nobody
  // answers.
  auto conn = connection(server.port(), password_auth(), "127.0.0.1", 1);
  Env::get().set_answer(Answer::Ignore);
  int before = Env::get().prompts();
  EXPECT_EQ(connect_error(conn, password(kRootPassword)), "tempo esgotado ao conectar em 127.0.0.1:" + std::to_string(server.port()));
  ASSERT_EQ(Env::get().prompts(), before + 1);
  // The prompt is still pending: accepting it now stores the key for the next connect.
  Json p = Env::get().last_prompt();
  ASSERT_TRUE(sh().invoke("hostkey_respond", {{"requestId", p["requestId"]}, {"accept", true}}));
  // The key may be stored after the answer's command has returned, so the list is polled for up to
  // 5 s (100 times 50 ms).
  for (int i = 0; i < 100; ++i) {
    auto list = sh().invoke("known_hosts_list");
    if (list && list->dump().find(p["fingerprint"].get<std::string>()) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The fake user still ignores prompts here, so a new prompt would end in the deadline again.
  // Being connected means that the late answer was stored and used.
  EXPECT_EQ(connect_error(conn, password(kRootPassword)), "connected");
  EXPECT_EQ(Env::get().prompts(), before + 1);
}

TEST_F(SshTest, DeadlineAgainstSilentListener) {
  // Accepts TCP connections (the kernel's backlog) and never says a word.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so bind lets the kernel pick a free one, which getsockname then reads
  // back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(s, 16), 0);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  uint16_t port = ntohs(a.sin_port);
  // A timeout of 0 must still end with the deadline's message rather than wait for ever on a
  // server that sends nothing.
  EXPECT_EQ(connect_error(connection(port, password_auth(), "127.0.0.1", 0), password("x")),
            "tempo esgotado ao conectar em 127.0.0.1:" + std::to_string(port));
  ::close(s);
  // Nobody listening: the operating system's text behind "SSH: ".
  EXPECT_EQ(connect_error(connection(port, password_auth()), password("x")), "SSH: Connection refused");
}

TEST_F(SshTest, SessionOutputResizeExitCodeAndDisconnectReason) {
  Sshd server(test_root() / "session", {.root_password = kRootPassword});
  auto conn = connection(server.port(), password_auth());
  uint32_t k = next_channel();
  std::string id = "sess-" + std::to_string(k);
  Json args{{"sessionId", id}, {"connection", conn}, {"cols", 100}, {"rows", 30}, {"secret", {{"password", kRootPassword}}}};
  auto r = sh().invoke("ssh_open", {{"args", args}, {"onEvent", {{"__channel", k}}}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, Json(nullptr));
  auto ch = sh().channel(k);
  // The terminal echoes the typed line, so the marker is written as arithmetic: the echo holds
  // "FIM$((0+1))" and the command's output alone holds "FIM1". Waiting for a plain marker could
  // match the echo before anything ran.
  ASSERT_TRUE(sh().invoke("ssh_write", write_args(id, "stty size; echo err >&2; echo FIM$((0+1))\n")));
  ASSERT_TRUE(ch->wait_for([](const auto& m) { return output_of(m).find("FIM1\r\n") != std::string::npos; }));
  // stty prints rows before columns, so 100 columns by 30 rows reads "30 100".
  EXPECT_NE(output_of(ch->messages()).find("30 100"), std::string::npos) << output_of(ch->messages());
  EXPECT_NE(output_of(ch->messages()).find("err"), std::string::npos);
  ASSERT_TRUE(sh().invoke("ssh_resize", {{"sessionId", id}, {"cols", 120}, {"rows", 40}}));
  ASSERT_TRUE(sh().invoke("ssh_write", write_args(id, "stty size; echo FIM$((1+1))\n")));
  ASSERT_TRUE(ch->wait_for([](const auto& m) { return output_of(m).find("FIM2\r\n") != std::string::npos; }));
  EXPECT_NE(output_of(ch->messages()).find("40 120"), std::string::npos);
  ASSERT_TRUE(sh().invoke("ssh_write", write_args(id, "exit 3\n")));
  ASSERT_TRUE(ch->wait_for(has_closed));
  auto msgs = ch->messages();
  EXPECT_EQ(msgs.back().dump(), R"({"type":"closed","reason":null,"code":3})");
  // Output comes before "closed" and nothing else is mixed in. Writing i + 1 < size avoids the
  // wrap of size - 1 when there are no messages.
  for (size_t i = 0; i + 1 < msgs.size(); ++i) EXPECT_EQ(msgs[i]["type"], "data");
  // The session's entry is gone once it has closed. Writing to it is an error, while resizing or
  // closing it quietly returns null, so a late resize or a second close does no harm.
  EXPECT_EQ(sh().invoke("ssh_write", write_args(id, "x")).error(), "sessão não encontrada");
  EXPECT_EQ(*sh().invoke("ssh_resize", {{"sessionId", id}, {"cols", 1}, {"rows", 1}}), Json(nullptr));
  EXPECT_EQ(*sh().invoke("ssh_close", {{"sessionId", id}}), Json(nullptr));
  // The server saw our disconnect with reason 11.
  for (int i = 0; i < 100 && server.log().find(":11:") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_NE(server.log().find("Received disconnect from 127.0.0.1"), std::string::npos) << server.log();
  EXPECT_NE(server.log().find(":11:"), std::string::npos);
}

TEST_F(SshTest, CloseReplacedEntryAndZeroSize) {
  Sshd server(test_root() / "close", {.root_password = kRootPassword});
  auto conn = connection(server.port(), password_auth());
  std::string id = "sess-close";
  uint32_t k1 = next_channel(), k2 = next_channel();
  // A terminal of 0 by 0 is raised to at least one each way; the shell is expected to report "1
  // 1".
  Json args{{"sessionId", id}, {"connection", conn}, {"cols", 0}, {"rows", 0}, {"secret", {{"password", kRootPassword}}}};
  ASSERT_TRUE(sh().invoke("ssh_open", {{"args", args}, {"onEvent", {{"__channel", k1}}}}));
  ASSERT_TRUE(sh().invoke("ssh_write", write_args(id, "stty size; echo FIM$((0))\n")));
  auto ch1 = sh().channel(k1);
  ASSERT_TRUE(ch1->wait_for([](const auto& m) { return output_of(m).find("FIM0\r\n") != std::string::npos; }));
  EXPECT_NE(output_of(ch1->messages()).find("1 1"), std::string::npos);
  // A second session under the same id replaces the first, which ends; the second runs on.
  ASSERT_TRUE(sh().invoke("ssh_open", {{"args", args}, {"onEvent", {{"__channel", k2}}}}));
  ASSERT_TRUE(ch1->wait_for(has_closed));
  // The first shell was cut off and did not exit by itself, so there is no exit code. Compare the
  // 3 reported after "exit 3" in the session test.
  EXPECT_EQ(ch1->messages().back().dump(), R"({"type":"closed","reason":null,"code":null})");
  // The id now belongs to the second session. The end of the first must not remove the new entry,
  // or this write would find no session.
  ASSERT_TRUE(sh().invoke("ssh_write", write_args(id, "echo AINDA$((2))\n")));
  auto ch2 = sh().channel(k2);
  ASSERT_TRUE(ch2->wait_for([](const auto& m) { return output_of(m).find("AINDA2\r\n") != std::string::npos; }));
  ASSERT_TRUE(sh().invoke("ssh_close", {{"sessionId", id}}));
  ASSERT_TRUE(ch2->wait_for(has_closed));
  EXPECT_EQ(ch2->messages().back().dump(), R"({"type":"closed","reason":null,"code":null})");
  EXPECT_EQ(sh().invoke("ssh_write", write_args(id, "x")).error(), "sessão não encontrada");
}

TEST_F(SshTest, KeepaliveEndsConnectionToStoppedServer) {
  Sshd server(test_root() / "keepalive", {.root_password = kRootPassword});
  auto conn = connection(server.port(), password_auth());
  // One round per second, so the 3.5 s pause below covers about three of them.
  conn["ssh"]["keepaliveSecs"] = 1;
  uint32_t k = next_channel();
  std::string id = "sess-ka";
  Json args{{"sessionId", id}, {"connection", conn}, {"cols", 80}, {"rows", 24}, {"secret", {{"password", kRootPassword}}}};
  ASSERT_TRUE(sh().invoke("ssh_open", {{"args", args}, {"onEvent", {{"__channel", k}}}}));
  auto ch = sh().channel(k);
  ASSERT_TRUE(sh().invoke("ssh_write", write_args(id, "echo PRONTO$((3))\n")));
  ASSERT_TRUE(ch->wait_for([](const auto& m) { return output_of(m).find("PRONTO3\r\n") != std::string::npos; }));
  // An idle but alive connection stays up across several keepalive rounds.
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  EXPECT_FALSE(has_closed(ch->messages()));
  server.freeze(true);
  // EXPECT and not ASSERT, so that a failure still reaches the line that thaws the server.
  EXPECT_TRUE(ch->wait_for(has_closed, std::chrono::seconds(30)));
  server.freeze(false);
}

TEST_F(SshTest, CommandArgumentErrors) {
  EXPECT_EQ(sh().invoke("ssh_write", write_args("nobody", "x")).error(), "sessão não encontrada");
  // Empty data gets no shortcut: the session is looked up all the same.
  EXPECT_EQ(sh().invoke("ssh_write", Json{{"sessionId", "nobody"}, {"data", Json::array()}}).error(), "sessão não encontrada");
  EXPECT_EQ(*sh().invoke("ssh_resize", {{"sessionId", "nobody"}, {"cols", 1}, {"rows", 1}}), Json(nullptr));
  EXPECT_EQ(*sh().invoke("ssh_close", {{"sessionId", "nobody"}}), Json(nullptr));
  // The session does not exist either, yet the error names the argument: values are checked before
  // the lookup. 256 is the first number that no longer fits a byte.
  auto bad = sh().invoke("ssh_write", Json{{"sessionId", "nobody"}, {"data", {256}}});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("invalid args `data` for command `ssh_write`"), std::string::npos) << bad.error();
  auto conn = connection(1, password_auth());
  // A negative number, a fraction, and 2^32, which is one more than an unsigned 32-bit integer can
  // hold. Each must be refused while the arguments are read, before a connection is tried.
  for (Json cols : {Json(-1), Json(80.5), Json(4294967296ull)}) {
    Json args{{"sessionId", "s"}, {"connection", conn}, {"cols", cols}, {"rows", 24}};
    auto r = sh().invoke("ssh_open", {{"args", args}, {"onEvent", {{"__channel", next_channel()}}}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("invalid args `args` for command `ssh_open`", 0), 0u) << r.error();
  }
  // Other tests leave "tunnels" out and their sessions open; an explicit null is not the same as
  // leaving it out and is refused.
  Json with_null_tunnels{{"sessionId", "s"}, {"connection", conn}, {"tunnels", nullptr}, {"cols", 1}, {"rows", 1}};
  EXPECT_FALSE(sh().invoke("ssh_open", {{"args", with_null_tunnels}, {"onEvent", {{"__channel", next_channel()}}}}));
}

TEST(SshKeys, PuttyFileErrors) {
  fs::path dir = test_root() / "ppk";
  fs::create_directories(dir);
  keygen(dir / "k", "ed25519");
  to_ppk(dir / "k", dir / "k.ppk", 3, "frase");
  std::string text = read_text(dir / "k.ppk");
  EXPECT_TRUE(parse_private_key(text, std::string("frase")));
  EXPECT_EQ(parse_private_key(text, std::string("x")).error(), "senha incorreta ou arquivo PuTTY corrompido");
  EXPECT_EQ(parse_private_key(text, std::nullopt).error(), "a chave está cifrada e nenhuma senha foi informada");
  std::string tampered = text;
  // The offset 9 is the length of "Comment: ", so the first letter of the comment changes and
  // nothing else. The file's checksum covers the comment too, so the right passphrase fails with
  // the same message as a wrong one.
  tampered.replace(tampered.find("Comment: ") + 9, 1, "X");
  EXPECT_EQ(parse_private_key(tampered, std::string("frase")).error(), "senha incorreta ou arquivo PuTTY corrompido");
  EXPECT_FALSE(parse_private_key("PuTTY-User-Key-File-9: ssh-rsa\n", std::nullopt));
}

TEST(SshPaths, TildeAndCertificateBesideTheKey) {
  Env::get();  // the shell whose home folder stands in for the user's
  fs::path home = test_root() / "home";
  EXPECT_EQ(expand_tilde("~/.ssh/id_ed25519"), home / ".ssh/id_ed25519");
  EXPECT_EQ(expand_tilde("~\\chave"), home / "chave");
  // These come back unchanged: a bare tilde, another user's home, an empty path, a tilde after a
  // space and one in mid-path. Expansion needs "~" as the first character, followed directly by a
  // slash or backslash.
  for (std::string same : {"~", "~root/.ssh/id", "", " ~/x", "/abs/~/x"}) EXPECT_EQ(expand_tilde(same), fs::path(same));
  fs::path dir = test_root() / "certpath";
  fs::create_directories(dir);
  write_text(dir / "k", "");
  // An empty key file is enough, since the lookup goes by file names and not by contents. The same
  // call finds the certificate once k-cert.pub exists.
  EXPECT_EQ(certificate_path(dir / "k", std::nullopt), std::nullopt);
  write_text(dir / "k-cert.pub", "");
  EXPECT_EQ(certificate_path(dir / "k", std::nullopt), dir / "k-cert.pub");
  EXPECT_EQ(certificate_path(dir / "k", std::string("\u00a0 ")), dir / "k-cert.pub");  // blank in the Unicode sense
  EXPECT_EQ(certificate_path(dir / "k", std::string("~/c.pub")), home / "c.pub");      // not checked for existence
}
