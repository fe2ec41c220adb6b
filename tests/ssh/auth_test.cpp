// Authentication against a real OpenSSH server: one attempt by password, private key or certificate.
#include "tests/ssh/ssh_fixture.hpp"

#include "ssh/auth.hpp"

using namespace sk;
using namespace sk::testing;

// One server and one connection description serve the password attempts, so only the secret
// decides each outcome. The successful login comes first and shows that the account accepts
// passwords, which gives the later refusals their meaning.
TEST_F(SshTest, PasswordLoginRefusalAndMissingPassword) {
  Sshd server(test_root() / "pw", {.root_password = kRootPassword});
  auto conn = connection(server.port(), password_auth());
  auto ok = connect(conn, password(kRootPassword));
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_FALSE((*ok)->is_closed());
  EXPECT_EQ(connect_error(conn, password("errada")), "autenticação recusada para root@127.0.0.1");
  // An absent secret and an empty one are different cases: the first has its own message, the
  // second ends with the same refusal as a wrong password.
  EXPECT_EQ(connect_error(conn, std::nullopt), "nenhuma senha informada para esta conexão");
  EXPECT_EQ(connect_error(conn, password("")), "autenticação recusada para root@127.0.0.1");
  // Both the SSH settings and the secret are absent here; the message about the settings wins, so
  // they are checked before the password.
  auto no_ssh = Json{{"id", "x"}, {"protocol", "sftp"}};
  EXPECT_EQ(connect_error(no_ssh, std::nullopt), "conexão sem configuração SSH");
}

// Each case makes a key, authorizes its public half and logs in. A case with a passphrase then
// tries a wrong one and none at all, both of which must fail at reading the key rather than at the
// server.
TEST_F(SshTest, PrivateKeyFormats) {
  Sshd server(test_root() / "keys", {});
  fs::path dir = test_root() / "keys" / "client";
  fs::create_directories(dir);
  struct Case {
    std::string name, type, format, pass;
    int ppk = 0;  // PuTTY version to convert to
    bool openssl = false;  // made by openssl (PKCS#8) rather than ssh-keygen
  };
  // Empty format and pass mean ssh-keygen's default format and no encryption. The openssl rows
  // spell out ppk as 0 only to reach the last field.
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
      {"openssl_pkcs8_ed25519", "ed25519", "", "", 0, true},
      {"openssl_pkcs8_ed25519_enc", "ed25519", "", "frase", 0, true},
      {"ppk2_rsa", "rsa", "", "", 2},
      {"ppk2_ed25519_enc", "ed25519", "", "frase", 2},
      {"ppk3_ed25519", "ed25519", "", "", 3},
      {"ppk3_ecdsa_enc", "ecdsa", "", "frase", 3},
      {"ppk3_rsa_enc", "rsa", "", "frase", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path key = dir / c.name;
    // A key bound for PuTTY format is first written without a passphrase, and to_ppk applies it
    // instead: ppk3_rsa_enc starts as a plain RSA key and only its .ppk is encrypted with "frase".
    if (c.openssl) openssl_ed25519_key(key, c.pass);
    else keygen(key, c.type, c.ppk ? "" : c.pass, c.format);
    // This has to come before key is pointed at the .ppk file, because the public half lies beside
    // the original: for ppk2_rsa it is ppk2_rsa.pub, not ppk2_rsa.ppk.pub.
    server.authorize(key.string() + ".pub");
    if (c.ppk) {
      fs::path ppk = dir / (c.name + ".ppk");
      to_ppk(key, ppk, c.ppk, c.pass);
      key = ppk;
    }
    auto conn = connection(server.port(), key_auth(key));
    // Stays empty for unencrypted keys, so those logins also show that no secret is demanded when
    // the file needs none.
    std::optional<Secret> secret;
    if (!c.pass.empty()) secret = passphrase(c.pass);
    auto r = connect(conn, secret);
    EXPECT_TRUE(r) << (r ? "" : r.error().display());
    if (!c.pass.empty()) {
      std::string prefix = "não foi possível ler a chave " + key.string() + ": ";
      // rfind(prefix, 0) can match only at position 0, so this is a starts-with test that leaves
      // the reason after the prefix open. The streamed second connect runs only when the
      // expectation fails.
      EXPECT_EQ(connect_error(conn, passphrase("outra")).rfind(prefix, 0), 0u) << connect_error(conn, passphrase("outra"));
      EXPECT_EQ(connect_error(conn, std::nullopt).rfind(prefix, 0), 0u) << connect_error(conn, std::nullopt);
    }
  }
  // A key the server does not know: refused; a missing file and an empty path: the key message.
  fs::path stranger = dir / "stranger";
  // The key file is readable and never authorized, so the refusal can come only from the server.
  keygen(stranger, "ed25519");
  EXPECT_EQ(connect_error(connection(server.port(), key_auth(stranger)), std::nullopt),
            "autenticação recusada para root@127.0.0.1");
  EXPECT_EQ(connect_error(connection(server.port(), key_auth(dir / "absent")), std::nullopt),
            "não foi possível ler a chave " + (dir / "absent").string() + ": No such file or directory");
  EXPECT_EQ(connect_error(connection(server.port(), key_auth("")), std::nullopt).rfind("não foi possível ler a chave : ", 0), 0u);
}

// The server is never given the key through authorize, so a login succeeds only if the client
// presents the signed certificate along with it.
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
  // A certificate path of nothing but blanks counts as not given, so the file beside the key is
  // still found.
  auto blank = connect(connection(server.port(), key_auth(key, " \t")), std::nullopt);
  EXPECT_TRUE(blank) << (blank ? "" : blank.error().display());
  // Without the certificate file beside it the bare key is refused.
  fs::path other = dir / "other";
  keygen(other, "ed25519");
  fs::create_directories(other.string() + "-cert.pub");  // a folder of that name does not count
  // The refusal, rather than a certificate reading error, shows that the folder was passed over
  // and the bare key offered.
  EXPECT_EQ(connect_error(connection(server.port(), key_auth(other)), std::nullopt),
            "autenticação recusada para root@127.0.0.1");
  // A given certificate path that is missing, or a plain public key.
  std::string missing = (dir / "missing-cert.pub").string();
  // The valid certificate still lies beside this key: a path that was given explicitly is reported
  // when missing, with no fallback to the neighbour.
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
  // The second and third pairs of lists show that order does not matter: 512 is chosen whether it
  // stands last or first. SHA-1 is used only where ssh-rsa is the sole entry.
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

// The server wants a key and then a password. The authorized key passes the first stage only, and
// since a connect makes a single attempt, the user sees the ordinary refusal.
TEST_F(SshTest, PartialSuccessCountsAsRefusal) {
  fs::path dir = test_root() / "partial";
  Sshd server(dir, {.root_password = kRootPassword, .extra_config = "AuthenticationMethods publickey,password"});
  fs::path key = dir / "id";
  keygen(key, "ed25519");
  server.authorize(key.string() + ".pub");
  EXPECT_EQ(connect_error(connection(server.port(), key_auth(key)), std::nullopt),
            "autenticação recusada para root@127.0.0.1");
}

TEST(SshPaths, TildeAndCertificateBesideTheKey) {
  Env::get();  // the shell whose home folder stands in for the user's
  fs::path home = test_root() / "home";
  EXPECT_EQ(expand_tilde("~/.ssh/id_ed25519"), home / ".ssh/id_ed25519");
  EXPECT_EQ(expand_tilde("~\\chave"), home / "chave");
  // Only a tilde at the very start followed by a slash or backslash is expanded; a bare tilde,
  // another user's home, a leading space and a tilde further in stay as written.
  for (std::string same : {"~", "~root/.ssh/id", "", " ~/x", "/abs/~/x"}) EXPECT_EQ(expand_tilde(same), fs::path(same));
  fs::path dir = test_root() / "certpath";
  fs::create_directories(dir);
  write_text(dir / "k", "");
  // Must run before k-cert.pub is written below: with no neighbour there is no certificate, and
  // that is not an error.
  EXPECT_EQ(certificate_path(dir / "k", std::nullopt), std::nullopt);
  write_text(dir / "k-cert.pub", "");
  // The neighbour is an empty file, so its presence alone selects it; the contents are not
  // examined at this point.
  EXPECT_EQ(certificate_path(dir / "k", std::nullopt), dir / "k-cert.pub");
  EXPECT_EQ(certificate_path(dir / "k", std::string("\u00a0 ")), dir / "k-cert.pub");  // blank in the Unicode sense
  EXPECT_EQ(certificate_path(dir / "k", std::string("~/c.pub")), home / "c.pub");      // not checked for existence
}
