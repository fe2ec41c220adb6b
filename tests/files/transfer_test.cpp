// Uploads and downloads through the commands: the bytes, the progress, the side file, the retry
// after a lost connection and what a failure leaves behind.
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include "tests/files/download_checks.hpp"
#include "tests/files/ftp_env.hpp"
#include "tests/fixtures/syscall_trace.hpp"
#include "tests/support/command_checks.hpp"

using namespace sk;
using namespace sk::testing;

namespace {

class FtpTransfer : public FtpEnvTest {
 protected:
  // A connected session "s1" to a pyftpdlib server holding nota.txt with `content`, and the download
  // of that file to a local path.
  DownloadTo downloads_of(OddFtpd& server, const std::string& content) {
    write_text(server.root() / "nota.txt", content);
    EXPECT_TRUE(succeeded(connect("s1", ftp_connection(server.port()))));
    return [this](const std::string& local) {
      return transfer("sftp_download", {{"sessionId", "s1"}, {"remote", "/nota.txt"}, {"local", local}});
    };
  }
};

TEST_F(FtpTransfer, RoundTripKeepsTheBytesInEveryMode) {
  struct Case {
    FtpTls tls;
    std::string security;
    bool passive;
  };
  const Case cases[] = {
      {FtpTls::None, "none", true},          {FtpTls::None, "none", false},
      {FtpTls::Explicit, "explicit", true},  {FtpTls::Explicit, "explicit", false},
      {FtpTls::Implicit, "implicit", true},
  };
  const size_t size = 3 * 1024 * 1024 + 17;
  write_random_file(root_ / "enviar.bin", size, 7);
  const std::string want = sha256_of_file(root_ / "enviar.bin");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.security + (c.passive ? " PASV" : " PORT"));
    Vsftpd server(c.tls);
    ASSERT_TRUE(succeeded(connect("s1", ftp_connection(server.port(), c.security, "", c.passive))));
    std::vector<Json> up;
    auto uploaded = transfer("sftp_upload", {{"sessionId", "s1"}, {"local", (root_ / "enviar.bin").string()}, {"remoteDir", "/pub"}}, &up);
    ASSERT_TRUE(uploaded) << uploaded.error() << server.log();
    EXPECT_EQ(*uploaded, "/pub/enviar.bin");
    EXPECT_EQ(sha256_of_file(server.pub() / "enviar.bin"), want);
    ASSERT_GE(up.size(), 2u);
    EXPECT_EQ(up.front(), (Json{{"done", 0}, {"total", size}}));
    EXPECT_EQ(up.back(), (Json{{"done", size}, {"total", size}}));

    std::vector<Json> down;
    auto target = root_ / ("recebido-" + c.security + (c.passive ? "-pasv" : "-port") + ".bin");
    auto fetched = transfer("sftp_download", {{"sessionId", "s1"}, {"remote", "/pub/enviar.bin"}, {"local", target.string()}}, &down);
    ASSERT_TRUE(fetched) << fetched.error() << server.log();
    EXPECT_EQ(*fetched, size);
    EXPECT_EQ(sha256_of_file(target), want);
    EXPECT_FALSE(std::filesystem::exists(target.string() + ".part"));
    ASSERT_GE(down.size(), 2u);
    EXPECT_EQ(down.front(), (Json{{"done", 0}, {"total", size}}));  // SIZE announced it
    EXPECT_EQ(down.back(), (Json{{"done", size}, {"total", size}}));
    if (c.tls != FtpTls::None) {
      EXPECT_EQ(server.log().find("session reuse required"), std::string::npos);
    }
    EXPECT_TRUE(succeeded(invoke("files_disconnect", {{"sessionId", "s1"}})));
    EXPECT_TRUE(eventually([&] { return server.log().find("\"QUIT\"") != std::string::npos; }, std::chrono::seconds(10)));
  }
}

TEST_F(FtpTransfer, AnAbortedDownloadLeavesTheOldTargetAndNoSideFile) {
  OddFtpd server(OddFtpdOptions().with_modes({"retr-abort"}));
  write_random_file(server.root() / "grande.bin", 1 << 20, 3);
  ASSERT_TRUE(succeeded(connect("s1", ftp_connection(server.port()))));
  auto target = root_ / "alvo.bin";
  write_text(target, "versão antiga");
  std::vector<Json> messages;
  auto r = transfer("sftp_download", {{"sessionId", "s1"}, {"remote", "/grande.bin"}, {"local", target.string()}}, &messages);
  ASSERT_TRUE(failed(r));
  EXPECT_EQ(r.error().rfind("FTP: ", 0), 0u) << r.error();
  EXPECT_NE(r.error().find("transfer aborted"), std::string::npos) << r.error();
  EXPECT_EQ(read_text_file(target), "versão antiga");
  EXPECT_FALSE(std::filesystem::exists(target.string() + ".part"));
  // The session goes on on the same connection.
  EXPECT_TRUE(succeeded(list("s1", "/")));
  EXPECT_EQ(count_in(server.commands(), "USER "), 1u);
}

TEST_F(FtpTransfer, ADownloadNeverWritesIntoWhatIsAtItsSideFile) {
  OddFtpd server;
  expect_planted_side_files_untouched(downloads_of(server, "conteúdo baixado"), root_ / "baixados", "conteúdo baixado");
}

TEST_F(FtpTransfer, ADownloadKeepsTheModeOfTheFileItReplaces) {
  OddFtpd server;
  expect_download_modes(downloads_of(server, "conteúdo baixado"), root_ / "baixados", "conteúdo baixado");
}

TEST_F(FtpTransfer, ADownloadsNameIsFlushedWithItsFolder) {
  OddFtpd server;
  expect_folder_flushed_after_download(downloads_of(server, "conteúdo baixado"), root_ / "baixados", "conteúdo baixado");
}

TEST_F(FtpTransfer, DownloadsOfAnEmptyAndOfAMissingFile) {
  OddFtpd server;
  write_text(server.root() / "vazio.txt", "");
  ASSERT_TRUE(succeeded(connect("s1", ftp_connection(server.port()))));
  std::vector<Json> messages;
  auto empty = transfer("sftp_download", {{"sessionId", "s1"}, {"remote", "/vazio.txt"}, {"local", (root_ / "vazio.txt").string()}}, &messages);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, 0);
  EXPECT_EQ(messages, (std::vector<Json>{Json{{"done", 0}, {"total", 0}}, Json{{"done", 0}, {"total", 0}}}));
  EXPECT_TRUE(std::filesystem::exists(root_ / "vazio.txt"));

  auto missing = transfer("sftp_download", {{"sessionId", "s1"}, {"remote", "/nada.txt"}, {"local", (root_ / "nada.txt").string()}}, &messages);
  ASSERT_TRUE(failed(missing));
  EXPECT_EQ(missing.error().rfind("FTP: ", 0), 0u) << missing.error();
  EXPECT_TRUE(messages.empty());
  EXPECT_FALSE(std::filesystem::exists(root_ / "nada.txt.part"));
  EXPECT_EQ(count_in(server.commands(), "RETR "), 2u);  // 550 is not retried

  auto no_session = transfer("sftp_download", {{"sessionId", "outra"}, {"remote", "/vazio.txt"}, {"local", (root_ / "x").string()}}, &messages);
  EXPECT_EQ(error_of(no_session), "sessão não encontrada ou já encerrada");
  EXPECT_TRUE(messages.empty());
}

TEST_F(FtpTransfer, UploadRepeatsOnceAfterReply421) {
  write_text(root_ / "nota.txt", "conteúdo");
  struct Case {
    std::string mode;
    std::string answer;
    size_t stors, logins;
  };
  const Case cases[] = {
      {"stor421x1", "/nota.txt", 2, 2},
      {"stor421x2", "FTP: Service not available, closing control connection.", 2, 2},
  };
  for (const auto& c : cases) {
    OddFtpd server(OddFtpdOptions().with_modes({c.mode}));
    ASSERT_TRUE(succeeded(connect("s1", ftp_connection(server.port()))));
    auto r = transfer("sftp_upload", {{"sessionId", "s1"}, {"local", (root_ / "nota.txt").string()}, {"remoteDir", ""}});
    EXPECT_EQ(r ? r->get<std::string>() : r.error(), c.answer) << c.mode;
    EXPECT_EQ(count_in(server.commands(), "STOR "), c.stors) << c.mode;
    EXPECT_EQ(count_in(server.commands(), "USER "), c.logins) << c.mode;
  }
}

TEST_F(FtpTransfer, UploadFailuresBeforeAnythingIsSent) {
  OddFtpd server;
  ASSERT_TRUE(succeeded(connect("s1", ftp_connection(server.port()))));
  auto bad_name = transfer("sftp_upload", {{"sessionId", "s1"}, {"local", "C:\\"}, {"remoteDir", "/"}});
  EXPECT_EQ(error_of(bad_name), "nome de arquivo local inválido");
  auto missing = transfer("sftp_upload", {{"sessionId", "s1"}, {"local", (root_ / "nao-existe.txt").string()}, {"remoteDir", "/"}});
  EXPECT_EQ(error_of(missing), "Erro de E/S: No such file or directory (os error 2)");
  auto folder = transfer("sftp_upload", {{"sessionId", "s1"}, {"local", root_.string() + "/"}, {"remoteDir", "/"}});
  EXPECT_EQ(error_of(folder).rfind("Erro de E/S: ", 0), 0u) << error_of(folder);
  EXPECT_EQ(server.commands().find("STOR"), std::string::npos);
}

TEST_F(FtpTransfer, AFileWhoseSizeReadsZeroUploadsWhatItHolds) {
  const std::string local = "/proc/self/mountinfo";
  ASSERT_EQ(std::filesystem::file_size(local), 0u);
  const std::string held = read_text_file(local);
  ASSERT_FALSE(held.empty());
  Vsftpd server(FtpTls::None);
  ASSERT_TRUE(succeeded(connect("s1", ftp_connection(server.port()))));
  std::vector<Json> messages;
  auto r = transfer("sftp_upload", {{"sessionId", "s1"}, {"local", local}, {"remoteDir", "/pub"}}, &messages);
  ASSERT_TRUE(succeeded(r));
  EXPECT_EQ(*r, "/pub/mountinfo");
  EXPECT_EQ(read_text_file(server.pub() / "mountinfo"), held);
  // The total is what the file held.
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages.front(), (Json{{"done", 0}, {"total", held.size()}}));
  EXPECT_EQ(messages.back(), (Json{{"done", held.size()}, {"total", held.size()}}));
}

// What is appended to a file while its upload waits on the server is not sent: the upload is the
// file as it was at its open, byte for byte.
TEST_F(FtpTransfer, AnUploadSendsTheFileAsItWasAtItsOpen) {
  OddFtpd server(OddFtpdOptions().with_modes({"stor-hold"}));
  const size_t size = more_than_socket_buffers();
  const auto local = root_ / "cresce.bin";
  write_random_file(local, size, 5);
  const std::string want = sha256_of_file(local);
  ASSERT_TRUE(succeeded(connect("s1", ftp_connection(server.port()))));
  auto uploading = std::async(std::launch::async, [&] {
    return transfer("sftp_upload", {{"sessionId", "s1"}, {"local", local.string()}, {"remoteDir", "/"}});
  });
  ASSERT_TRUE(eventually([&] { return server.commands().find("STOR ") != std::string::npos; }, std::chrono::seconds(30)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // what the sockets hold is sent; the rest waits
  ASSERT_EQ(uploading.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  std::ofstream(local, std::ios::binary | std::ios::app) << std::string(size_t(1) << 20, 'x');
  write_text(server.root() / "release-stor", "");
  auto r = uploading.get();
  ASSERT_TRUE(succeeded(r)) << r.error();
  EXPECT_EQ(std::filesystem::file_size(server.root() / "cresce.bin"), size);
  EXPECT_EQ(sha256_of_file(server.root() / "cresce.bin"), want);
}

// What a download costs its own thread, as counted in system calls: the side file is written in
// blocks of at most 128 KiB (larger writes cost the system far more per byte), and, from a server
// that sends a steady stream slower than the reader takes it, the thread's event loop is waited on
// only now and then, not whenever fewer bytes than the read's mark have come: those waits are the
// thread's own poll(), which then takes what came below the mark.
TEST_F(FtpTransfer, ADownloadWritesSmallBlocksAndSeldomWaitsOnItsLoop) {
  OddFtpd server(OddFtpdOptions().with_modes({"retr-paced"}));
  const size_t mib = 16;
  write_random_file(server.root() / "grande.bin", mib << 20, 9);
  ASSERT_TRUE(succeeded(connect("s1", ftp_connection(server.port()))));
  const auto target = root_ / "grande.bin";
  SyscallTrace trace(root_ / "syscalls.log", "openat,write,epoll_wait,epoll_pwait,epoll_pwait2");
  if (!trace.attached()) GTEST_SKIP() << "strace cannot trace this process";
  auto r = transfer("sftp_download", {{"sessionId", "s1"}, {"remote", "/grande.bin"}, {"local", target.string()}});
  const std::vector<std::string> lines = trace.finish();
  ASSERT_TRUE(succeeded(r)) << r.error();
  ASSERT_EQ(std::filesystem::file_size(target), mib << 20);
  // "THREAD openat(..., "<side file>", ...) = FD", then "THREAD write(FD, "...", SIZE...": the side
  // file's descriptor, and the thread that writes it (the transfer's own).
  const std::regex opened("^(\\d+) +openat\\(.*\"" + target.string() + "\\.part\".*= (\\d+)$");
  std::string fd;
  for (const auto& line : lines) {
    std::smatch m;
    if (std::regex_search(line, m, opened)) fd = m[2];
  }
  ASSERT_FALSE(fd.empty()) << "the trace shows no open of the side file";
  const std::regex wrote("^(\\d+) +write\\(" + fd + ", \".*\"(\\.\\.\\.)?, (\\d+)");
  std::string writer;
  size_t writes = 0, largest = 0;
  for (const auto& line : lines) {
    std::smatch m;
    if (!std::regex_search(line, m, wrote)) continue;
    writer = m[1];
    ++writes;
    largest = std::max(largest, size_t(std::stoull(m[3])));
  }
  ASSERT_GT(writes, 0u);
  EXPECT_LE(largest, size_t(128) << 10);
  // The loop's waits are its epoll_wait calls with a time limit (a look without one, 0, is the
  // loop's own turn); a call that waited shows its limit where it resumes.
  const std::regex waited("^" + writer + " +(<\\.\\.\\. )?epoll_\\w*(\\(| resumed>).*\\], \\d+, (-1|[1-9]\\d*)\\) += ");
  size_t loop_waits = 0;
  for (const auto& line : lines) loop_waits += std::regex_search(line, waited);
  // A few for the control connection's replies, and a server pause longer than the poll's patience
  // now and then; a wait at each mark not met would be several per MiB.
  EXPECT_LE(loop_waits, 16 + mib) << loop_waits << " waits of the loop for " << mib << " MiB";
}

TEST_F(FtpTransfer, AnIdleClosedControlConnectionIsReplacedOnce) {
  OddFtpd server(OddFtpdOptions().with_idle_close(1.0));
  write_text(server.root() / "a.txt", "a");
  ASSERT_TRUE(succeeded(connect("s1", ftp_connection(server.port()))));
  std::this_thread::sleep_for(std::chrono::milliseconds(1800));  // the server says 421 and closes
  auto r = list("s1", "/");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(listed_names(r), (std::vector<std::string>{"a.txt"}));
  EXPECT_EQ(count_in(server.commands(), "USER "), 2u);
  EXPECT_EQ(count_in(server.commands(), "PWD"), 2u);  // the login's, then the listing's: no second home probe
  std::this_thread::sleep_for(std::chrono::milliseconds(1800));
  std::vector<Json> messages;
  auto d = transfer("sftp_download", {{"sessionId", "s1"}, {"remote", "/a.txt"}, {"local", (root_ / "a.txt").string()}}, &messages);
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(read_text_file(root_ / "a.txt"), "a");
  EXPECT_EQ(messages.front(), (Json{{"done", 0}, {"total", 1}}));
}

}  // namespace
