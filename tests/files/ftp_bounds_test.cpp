// FTP servers that never end an answer: listings bounded in bytes and lines, replies and data
// connections bounded in time (a listing or download that crawls but keeps moving is not cut), and a
// session closed while its operation is stuck.
#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include "files/ftp/time_limits.hpp"
#include "lib/limits.hpp"
#include "tests/files/ftp_env.hpp"
#include "tests/support/build_kind.hpp"

using namespace sk;
using namespace sk::testing;

namespace {

// A listing against odd_ftpd.py in `mode` and the text it must fail with.
struct ListingCase {
  std::string mode;
  std::string error;
};

class FtpBounds : public FtpEnvTest {
 protected:
  void TearDown() override {
    set_ftp_time_limits(FtpTimeLimits{});
    FtpEnvTest::TearDown();
  }
  // Connects "s1" to a server in the case's mode and lists its root: the answer must be the error.
  std::unique_ptr<OddFtpd> listing_fails(const ListingCase& c) {
    auto server = std::make_unique<OddFtpd>(OddFtpdOptions().with_modes({c.mode}));
    auto connected = connect("s1", ftp_connection(server->port()));
    EXPECT_TRUE(connected) << error_of(connected);
    EXPECT_EQ(error_of(list("s1", "/")), c.error);
    return server;
  }
};

// A field of /proc/self/status in kB ("VmHWM", "VmRSS").
uint64_t status_kb(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1));
  return 0;
}

// The sockets this process holds open.
size_t open_sockets() {
  size_t n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return 0;
  while (auto* e = ::readdir(d)) {
    char target[256];
    std::string path = std::string("/proc/self/fd/") + e->d_name;
    ssize_t len = ::readlink(path.c_str(), target, sizeof target - 1);
    if (len > 0 && std::string(target, size_t(len)).rfind("socket:", 0) == 0) ++n;
  }
  ::closedir(d);
  return n;
}

TEST_F(FtpBounds, AListingThatNeverEndsStopsAtItsBound) {
  // The time limits are far off: only the bounds in bytes and lines can end these listings.
  const ListingCase cases[] = {
      {"list-flood", "FTP: a listagem do servidor passou de " + std::to_string(limits::kFtpListingBytes >> 20) + " MiB"},
      {"list-flood-lines", "FTP: a listagem do servidor passou de " + std::to_string(limits::kFtpListingLines) + " linhas"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto server = listing_fails(c);
    EXPECT_EQ(count_in(server->commands(), "MLSD"), 1u);  // a bound reached is not retried
    // What the listing held is the bound, not the flood (1 GiB of long lines).
    EXPECT_LT(status_kb("VmHWM"), (limits::kFtpListingBytes * 3 + kQuarantineBytes) / 1024) << status_kb("VmHWM") << " kB";
    // The session goes on.
    auto made = invoke("sftp_mkdir", {{"sessionId", "s1"}, {"path", "/nova"}});
    EXPECT_TRUE(made) << error_of(made);
    EXPECT_TRUE(invoke("files_disconnect", {{"sessionId", "s1"}}));
  }
}

// A folder's path from the server is bounded where PWD reads it, and a listing counts it once more for
// each of its lines: a long path times many small lines never fills the memory.
TEST_F(FtpBounds, AServersFolderPathIsBoundedAndCountedWithEveryEntry) {
  const size_t longest = limits::kServerFolderPathBytes;
  struct Case {
    std::string what;
    std::vector<std::string> modes;
    std::string home, error;
    size_t listings;  // MLSD commands sent
  };
  const Case cases[] = {
      // The login's PWD fails too: the home is then "/".
      {"a longer path", {"pwd-long-" + std::to_string(longest + 1), "list-many-10"}, "/",
       "FTP: o caminho de pasta do servidor passou de 16 KiB", 0},
      // 17,000 lines of 60 bytes, 1 MB, each of whose entries would keep the 16 KiB path.
      {"the longest path", {"pwd-long-" + std::to_string(longest), "list-many-17000"},
       "/" + std::string(longest - 1, 'p'),
       "FTP: a listagem do servidor passou de " + std::to_string(limits::kFtpListingBytes >> 20) + " MiB", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OddFtpd server(OddFtpdOptions().with_modes(c.modes));
    auto connected = connect("s1", ftp_connection(server.port()));
    ASSERT_TRUE(connected) << error_of(connected);
    auto home = invoke("sftp_home", {{"sessionId", "s1"}});
    EXPECT_EQ(home ? home->get<std::string>() : home.error(), c.home);
    EXPECT_EQ(error_of(list("s1", "/")), c.error);
    // Neither is run again.
    EXPECT_EQ(count_in(server.commands(), "PWD"), 2u) << server.commands();
    EXPECT_EQ(count_in(server.commands(), "MLSD"), c.listings) << server.commands();
    auto made = invoke("sftp_mkdir", {{"sessionId", "s1"}, {"path", "/nova"}});
    EXPECT_TRUE(made) << error_of(made);
    EXPECT_TRUE(invoke("files_disconnect", {{"sessionId", "s1"}}));
  }
}

TEST_F(FtpBounds, AServerThatStopsAnsweringFailsLikeALostConnection) {
  set_ftp_time_limits({.reply = std::chrono::milliseconds(1500), .data = std::chrono::milliseconds(1500)});
  const ListingCase cases[] = {
      {"list-silent", "FTP: falha na conexão: o servidor não respondeu a tempo"},
      {"list-150-forever", "FTP: falha na conexão: o servidor não respondeu a tempo"},
      {"list-open-after-226", "FTP: falha na conexão: o canal de dados ficou parado por tempo demais"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto server = listing_fails(c);
    // Run once more on a new connection, as after a lost one.
    EXPECT_EQ(count_in(server->commands(), "MLSD"), 2u) << server->commands();
    EXPECT_EQ(count_in(server->commands(), "USER "), 2u) << server->commands();
    EXPECT_TRUE(invoke("files_disconnect", {{"sessionId", "s1"}}));
  }
}

TEST_F(FtpBounds, AListingFailsOnlyWhenItsDataConnectionStandsStill) {
  set_ftp_time_limits({.reply = std::chrono::milliseconds(1500), .data = std::chrono::milliseconds(1000)});
  {
    // 40 lines, one every 0.2 s: several times longer than every time limit, but never still for one.
    OddFtpd server(OddFtpdOptions().with_modes({"list-trickle"}));
    ASSERT_TRUE(connect("s1", ftp_connection(server.port())));
    auto listed = list("s1", "/");
    ASSERT_TRUE(listed) << error_of(listed);
    auto names = listed_names(listed);
    ASSERT_EQ(names.size(), 40u);
    EXPECT_EQ(names.front(), "arquivo-0000001.txt");
    EXPECT_EQ(names.back(), "arquivo-0000040.txt");
    EXPECT_EQ(count_in(server.commands(), "MLSD"), 1u);
    EXPECT_TRUE(invoke("files_disconnect", {{"sessionId", "s1"}}));
  }
  // The same pace, then nothing: the data limit ends it, and it runs once more as after a lost connection.
  auto server = listing_fails({"list-trickle-stall", "FTP: falha na conexão: o canal de dados ficou parado por tempo demais"});
  EXPECT_EQ(count_in(server->commands(), "MLSD"), 2u) << server->commands();
  EXPECT_TRUE(invoke("files_disconnect", {{"sessionId", "s1"}}));
}

TEST_F(FtpBounds, ATransferFailsOnlyWhenItsDataConnectionStandsStill) {
  set_ftp_time_limits({.reply = std::chrono::milliseconds(1500), .data = std::chrono::milliseconds(1000)});
  struct Case {
    std::string mode;
    bool upload;
    std::string error;  // empty: the transfer succeeds
    size_t runs;        // of RETR or STOR
  };
  const std::string stalled = "FTP: falha na conexão: o canal de dados ficou parado por tempo demais";
  const Case cases[] = {
      // Half the file, then nothing: the limit ends it, and it runs once more as after a lost connection.
      {"retr-stall", false, stalled, 2},
      // 4 KiB every 0.3 s for 3 s: far longer than the limit, but never still for that long.
      {"retr-trickle", false, "", 1},
      // The server reads nothing: the sending stops once the socket buffers are full.
      {"stor-stall", true, stalled, 2},
  };
  write_random_file(root_ / "grande.bin", more_than_socket_buffers(), 6);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    OddFtpd server(OddFtpdOptions().with_modes({c.mode}));
    write_random_file(server.root() / "lento.bin", 40 * 1024, 5);
    ASSERT_TRUE(connect("s1", ftp_connection(server.port())));
    if (c.upload) {
      auto r = transfer("sftp_upload", {{"sessionId", "s1"}, {"local", (root_ / "grande.bin").string()}, {"remoteDir", "/"}});
      EXPECT_EQ(error_of(r), c.error);
      EXPECT_EQ(count_in(server.commands(), "STOR "), c.runs) << server.commands();
    } else {
      auto target = root_ / ("lento-" + c.mode + ".bin");
      write_text(target, "versão antiga");
      auto r = transfer("sftp_download", {{"sessionId", "s1"}, {"remote", "/lento.bin"}, {"local", target.string()}});
      if (c.error.empty()) {
        ASSERT_TRUE(r) << error_of(r);
        EXPECT_EQ(sha256_of_file(target), sha256_of_file(server.root() / "lento.bin"));
      } else {
        EXPECT_EQ(error_of(r), c.error);
        EXPECT_EQ(read_text_file(target), "versão antiga");
      }
      EXPECT_FALSE(std::filesystem::exists(target.string() + ".part"));
      EXPECT_EQ(count_in(server.commands(), "RETR "), c.runs) << server.commands();
    }
    EXPECT_TRUE(invoke("files_disconnect", {{"sessionId", "s1"}}));
  }
}

TEST_F(FtpBounds, ADownloadFedFarPastItsSizeEnds) {
  // SIZE tells 40 KiB; RETR sends them and goes on without end.
  OddFtpd server(OddFtpdOptions().with_modes({"retr-endless"}));
  write_random_file(server.root() / "sem-fim.bin", 40 * 1024, 7);
  ASSERT_TRUE(connect("s1", ftp_connection(server.port())));
  auto target = root_ / "sem-fim.bin";
  write_text(target, "versão antiga");
  std::vector<Json> messages;
  auto r = transfer("sftp_download", {{"sessionId", "s1"}, {"remote", "/sem-fim.bin"}, {"local", target.string()}},
                    &messages);
  EXPECT_EQ(error_of(r),
            "o servidor enviou muito além dos 40960 bytes anunciados do arquivo; o download foi interrompido");
  EXPECT_EQ(read_text_file(target), "versão antiga");
  EXPECT_FALSE(std::filesystem::exists(target.string() + ".part"));
  EXPECT_EQ(count_in(server.commands(), "RETR "), 1u) << server.commands();
  ASSERT_FALSE(messages.empty());
  for (const auto& m : messages) EXPECT_LE(m["done"].get<uint64_t>(), m["total"].get<uint64_t>()) << m.dump();
  // The session goes on.
  auto listed = list("s1", "/");
  EXPECT_TRUE(listed) << error_of(listed);
  EXPECT_TRUE(invoke("files_disconnect", {{"sessionId", "s1"}}));
}

TEST_F(FtpBounds, DisconnectEndsTheStuckOperationAndTheOnesWaitingForIt) {
  // The default time limits: nothing but the disconnect ends the stuck listing within this test.
  const size_t sockets_before = open_sockets();
  OddFtpd server(OddFtpdOptions().with_modes({"list-silent"}));
  ASSERT_TRUE(connect("s1", ftp_connection(server.port())));
  auto stuck = std::async(std::launch::async, [&] { return list("s1", "/"); });
  ASSERT_TRUE(eventually([&] { return count_in(server.commands(), "MLSD") == 1; }, std::chrono::seconds(20)));
  auto waiting = std::async(std::launch::async, [&] { return invoke("sftp_mkdir", {{"sessionId", "s1"}, {"path", "/x"}}); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);

  auto closed = invoke("files_disconnect", {{"sessionId", "s1"}});
  EXPECT_TRUE(closed) << error_of(closed);
  ASSERT_EQ(stuck.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(error_of(stuck.get()), "FTP: a sessão foi encerrada");
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto w = waiting.get();
  EXPECT_EQ(error_of(w), "FTP: a sessão foi encerrada");
  // Nothing was sent after the listing, and no connection of the session is left open.
  EXPECT_EQ(server.commands().find("MKD"), std::string::npos) << server.commands();
  EXPECT_TRUE(eventually([&] { return open_sockets() <= sockets_before; }, std::chrono::seconds(10)))
      << open_sockets() << " sockets open, " << sockets_before << " before";
  EXPECT_EQ(error_of(list("s1", "/")), "sessão não encontrada ou já encerrada");
}

}  // namespace
