// FTPS data connections resume the control connection's TLS session, transfer after transfer, as
// vsftpd requires by default: on TLS 1.2 (session ids) and TLS 1.3 (single-use tickets), explicit and
// implicit.
#include <fstream>

#include "tests/files/ftp_env.hpp"

using namespace sk;
using namespace sk::testing;

namespace {

class FtpsSessionReuse : public FtpEnvTest {};

TEST_F(FtpsSessionReuse, EveryDataConnectionOfASessionIsResumed) {
  // The server's OpenSSL capped at TLS 1.2 through its configuration file.
  const auto tls12_conf = root_ / "openssl-tls12.cnf";
  std::ofstream(tls12_conf) << "openssl_conf = openssl_init\n[openssl_init]\nssl_conf = ssl_sect\n"
                               "[ssl_sect]\nsystem_default = system_default_sect\n"
                               "[system_default_sect]\nMaxProtocol = TLSv1.2\n";
  struct Case {
    FtpTls tls;
    std::string security;
    bool tls12;
    bool passive;
  };
  const Case cases[] = {
      {FtpTls::Explicit, "explicit", true, true},  {FtpTls::Explicit, "explicit", false, true},
      {FtpTls::Implicit, "implicit", true, true},  {FtpTls::Implicit, "implicit", false, true},
      {FtpTls::Explicit, "explicit", false, false},
  };
  write_random_file(root_ / "enviar.bin", 512 * 1024 + 3, 11);
  const std::string want = sha256_of_file(root_ / "enviar.bin");
  for (const auto& c : cases) {
    const std::string name = c.security + (c.tls12 ? " TLS 1.2" : " TLS 1.3") + (c.passive ? " PASV" : " PORT");
    SCOPED_TRACE(name);
    EnvChanges env;
    if (c.tls12) env["OPENSSL_CONF"] = tls12_conf.string();
    // vsftpd's own cipher list has nothing for an EC certificate under TLS 1.2.
    Vsftpd server(c.tls, {"require_ssl_reuse=YES", "debug_ssl=YES", "ssl_ciphers=HIGH"}, env);
    auto connected = connect("s1", ftp_connection(server.port(), c.security, "", c.passive));
    ASSERT_TRUE(connected) << connected.error() << server.log();
    auto target = root_ / "recebido.bin";
    std::filesystem::remove(target);
    // Eight data connections in a row on the one control connection.
    for (int round = 0; round < 2; ++round) {
      auto before = list("s1", "/pub");
      ASSERT_TRUE(before) << before.error() << server.log();
      auto up = transfer("sftp_upload", {{"sessionId", "s1"}, {"local", (root_ / "enviar.bin").string()}, {"remoteDir", "/pub"}});
      ASSERT_TRUE(up) << up.error() << server.log();
      auto listed = list("s1", "/pub");
      ASSERT_TRUE(listed) << listed.error() << server.log();
      EXPECT_EQ(listed_names(listed), (std::vector<std::string>{"enviar.bin"}));
      auto down = transfer("sftp_download", {{"sessionId", "s1"}, {"remote", "/pub/enviar.bin"}, {"local", target.string()}});
      ASSERT_TRUE(down) << down.error() << server.log();
      EXPECT_EQ(sha256_of_file(target), want);
    }
    const std::string log = server.log();
    EXPECT_EQ(log.find("session reuse required"), std::string::npos) << log;
    // debug_ssl logs every handshake: the control connection's alone is a new session.
    EXPECT_EQ(count_in(log, "not reused"), 1u) << log;
    EXPECT_EQ(count_in(log, c.tls12 ? "TLSv1.2" : "TLSv1.3"), count_in(log, "SSL version")) << log;
    EXPECT_TRUE(invoke("files_disconnect", {{"sessionId", "s1"}}));
  }
}

}  // namespace
