// Names that are ordinary on a Unix server but look odd elsewhere (a backslash inside): listed and
// deleted like any other, over SFTP (OpenSSH) and FTP (pyftpdlib) alike.
#include "tests/files/sftp_fixture.hpp"

using namespace sk;
using namespace sk::testing;

namespace {

class UnixNames : public SftpTest {};

// A folder `t` below `root` whose every name holds a backslash, and a file beside it that stays.
void plant_tree(const fs::path& root) {
  fs::create_directories(root / "t" / "sub\\pasta");
  write_text(root / "t" / "a\\b.txt", "1");
  write_text(root / "t" / "\\", "2");
  write_text(root / "t" / "sub\\pasta" / "c\\d", "3");
  write_text(root / "fica.txt", "fica");
}

}  // namespace

TEST_F(UnixNames, NamesWithABackslashAreListedAndDeletedInTheWalk) {
  SftpServer sshd(dir("sshd"));
  plant_tree(sshd.dir());
  ASSERT_TRUE(invoke("files_connect", {{"sessionId", "sftp"}, {"connection", sshd.connection()}}));
  OddFtpd ftpd;
  plant_tree(ftpd.root());
  ASSERT_TRUE(connect("ftp", ftp_connection(ftpd.port())));

  struct Case {
    std::string session;
    fs::path root;
    std::string remote_root;  // the root as the server names it
  };
  for (const Case& c : std::vector<Case>{{"sftp", sshd.dir(), sshd.dir().string()}, {"ftp", ftpd.root(), ""}}) {
    SCOPED_TRACE(c.session);
    std::string t = c.remote_root + "/t";
    auto listed = list(c.session, t);
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(listed_names(listed), (std::vector<std::string>{"sub\\pasta", "\\", "a\\b.txt"}));
    for (const auto& e : (*listed)["entries"]) EXPECT_EQ(e["path"], t + "/" + e["name"].get<std::string>());

    auto deleted = invoke("sftp_delete", {{"sessionId", c.session}, {"paths", {t}}});
    ASSERT_TRUE(deleted) << deleted.error();
    EXPECT_FALSE(fs::exists(c.root / "t"));
    EXPECT_TRUE(fs::exists(c.root / "fica.txt"));
  }
}
