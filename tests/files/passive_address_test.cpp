// Passive data connections go to the control connection's peer, whatever address the server names
// in its 227 reply (a server behind NAT names its outside address; a hostile one names another host).
#include <string>

#include "tests/files/ftp_env.hpp"
#include "tests/support/command_checks.hpp"

using namespace sk;
using namespace sk::testing;

namespace {

class FtpPassiveAddress : public FtpEnvTest {};

// The 227 reply the server gives an anonymous session, read on a raw connection.
std::string raw_pasv_reply(uint16_t port) {
  int fd = dial(port);
  if (fd < 0) return "<no connection>";
  std::string got;
  auto exchange = [&](const std::string& line) {
    if (!line.empty()) {
      std::string wire = line + "\r\n";
      if (::send(fd, wire.data(), wire.size(), 0) < 0) return;
    }
    char buf[512];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    got = n > 0 ? std::string(buf, size_t(n)) : std::string("<nothing>");
  };
  exchange("");
  exchange("USER anonymous");
  exchange("PASS x@");
  exchange("PASV");
  ::close(fd);
  return got;
}

TEST_F(FtpPassiveAddress, TransfersIgnoreTheAddressOfThe227Reply) {
  for (std::string security : {"none", "explicit", "implicit"}) {
    SCOPED_TRACE(security);
    OddFtpdOptions o = OddFtpdOptions().with_masquerade("127.0.0.2");
    if (security == "explicit") o.with_tls();
    if (security == "implicit") o.with_implicit_tls();
    OddFtpd server(o);
    // The fixture does name the other address.
    if (security == "none") {
      EXPECT_NE(raw_pasv_reply(server.port()).find("(127,0,0,2,"), std::string::npos);
    }
    write_random_file(server.root() / "remoto.bin", 200 * 1024 + 3, 11);
    write_random_file(root_ / "local.bin", 150 * 1024 + 5, 12);

    auto c = connect("s1", ftp_connection(server.port(), security));
    ASSERT_TRUE(c) << c.error();
    auto listed = list("s1", "/");
    ASSERT_TRUE(listed) << listed.error();
    auto names = listed_names(listed);
    EXPECT_NE(std::find(names.begin(), names.end(), "remoto.bin"), names.end()) << listed->dump();

    auto target = root_ / ("baixado-" + security + ".bin");
    auto fetched = transfer("sftp_download", {{"sessionId", "s1"}, {"remote", "/remoto.bin"}, {"local", target.string()}});
    ASSERT_TRUE(fetched) << fetched.error();
    EXPECT_EQ(sha256_of_file(target), sha256_of_file(server.root() / "remoto.bin"));

    auto uploaded = transfer("sftp_upload", {{"sessionId", "s1"}, {"local", (root_ / "local.bin").string()}, {"remoteDir", "/"}});
    ASSERT_TRUE(uploaded) << uploaded.error();
    EXPECT_EQ(sha256_of_file(server.root() / "local.bin"), sha256_of_file(root_ / "local.bin"));
    EXPECT_GE(count_in(server.commands(), "PASV"), 3u) << server.commands();
    EXPECT_TRUE(succeeded(invoke("files_disconnect", {{"sessionId", "s1"}})));
  }
}

}  // namespace
