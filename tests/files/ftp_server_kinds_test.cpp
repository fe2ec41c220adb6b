// FTP servers that write their replies each their own way (proftpd and pure-ftpd, as unpacked by
// tools/setup.sh), through the commands as the interface calls them.
#include <functional>

#include "tests/files/ftp_env.hpp"
#include "tests/support/command_checks.hpp"

using namespace sk;
using namespace sk::testing;

namespace {

class FtpServerKinds : public FtpEnvTest {};

// proftpd doubles the quotes of a folder name in its PWD replies, as the standard has it; pure-ftpd
// leaves them as they are. Either way the home folder, the listed folder and the paths of its entries
// are the folder's real names, and a file in it downloads.
TEST_F(FtpServerKinds, FolderNamesWithDoubleQuotes) {
  struct Case {
    std::string server;
    std::function<std::unique_ptr<UnpackedFtpd>()> start;
    std::string home;  // as the server names it; empty: the home's path on this machine
  };
  const std::string home_name = "casa \"dela\"";
  const Case cases[] = {
      {"proftpd", [&] { return std::make_unique<Proftpd>(home_name); }, ""},
      {"pure-ftpd", [&] { return std::make_unique<PureFtpd>(home_name); }, "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    auto server = c.start();
    const std::string folder = "aspas \"duplas\" e \"\"mais\"\"";
    std::filesystem::create_directories(server->home() / folder);
    write_text(server->home() / folder / "nota \"1\".txt", "conteúdo da nota");
    ASSERT_TRUE(succeeded(connect("s1", ftp_connection(server->port(), "none", kUnpackedFtpdUser), kUnpackedFtpdPassword)));

    auto home = invoke("sftp_home", {{"sessionId", "s1"}});
    ASSERT_TRUE(succeeded(home));
    const std::string want_home = c.home.empty() ? server->home().string() : c.home;
    EXPECT_EQ(home->get<std::string>(), want_home);

    const std::string want_path = (want_home == "/" ? "" : want_home) + "/" + folder;
    auto listed = list("s1", want_path);
    ASSERT_TRUE(succeeded(listed));
    EXPECT_EQ((*listed)["path"], want_path);
    ASSERT_EQ(listed_names(listed), std::vector<std::string>{"nota \"1\".txt"});
    const std::string remote = (*listed)["entries"][0]["path"].get<std::string>();
    EXPECT_EQ(remote, want_path + "/nota \"1\".txt");

    auto target = root_ / (c.server + "-nota.txt");
    auto fetched = transfer("sftp_download", {{"sessionId", "s1"}, {"remote", remote}, {"local", target.string()}});
    ASSERT_TRUE(succeeded(fetched));
    EXPECT_EQ(read_text_file(target), "conteúdo da nota");
    EXPECT_TRUE(succeeded(invoke("files_disconnect", {{"sessionId", "s1"}})));
  }
}

}  // namespace
