// The file commands on SFTP sessions, as the interface calls them: files_connect over SSH, the lazy
// open on a terminal's connection, listing, create and rename, the recursive delete, transfers with
// their progress and side file, and the end of a terminal closing its own file session.
#include <sys/stat.h>
#include <utime.h>

#include <future>
#include <thread>

#include "files/download.hpp"
#include "files/progress.hpp"
#include "files/sftp/operations.hpp"
#include "state/app_state.hpp"
#include "tests/files/download_checks.hpp"
#include "tests/files/sftp_fixture.hpp"
#include "tests/fixtures/net.hpp"
#include "tests/fixtures/terminal.hpp"
#include "tests/support/command_checks.hpp"

using namespace sk;
using namespace sk::testing;

namespace {

class SftpCommands : public SftpTest {
 protected:
  CmdResult connect_files(const std::string& id, SftpServer& server, const std::string& protocol = "sftp") {
    return invoke("files_connect", {{"sessionId", id}, {"connection", server.connection(protocol)}});
  }
  // An SSH terminal session under `id`, ready for typing; its event channel.
  std::shared_ptr<RecordingChannel> open_terminal(const std::string& id, SftpServer& server) {
    uint32_t k = ++terminal_channel_;
    Json args{{"sessionId", id}, {"connection", server.connection("ssh")}, {"cols", 80}, {"rows", 24}};
    EXPECT_TRUE(succeeded(invoke("ssh_open", {{"args", args}, {"onEvent", {{"__channel", k}}}})));
    auto ch = sh().channel(k);
    EXPECT_TRUE(echoes(id, ch, "PRONTO"));
    return ch;
  }
  // Types an echo of `word` and waits for its output.
  bool echoes(const std::string& id, const std::shared_ptr<RecordingChannel>& ch, const std::string& word) {
    std::string marker = word + std::to_string(++echoes_);
    if (!invoke("ssh_write", {{"sessionId", id},
                              {"data", terminal_input("echo " + word + "$((" + std::to_string(echoes_) + "))\n")}}))
      return false;
    return ch->wait_for([&](const auto& m) { return terminal_output(m).find(marker) != std::string::npos; },
                        std::chrono::seconds(60));
  }
  static bool closed(const std::vector<Json>& m) { return !m.empty() && m.back()["type"] == "closed"; }
  // A transfer command started on a thread of its own, its progress on page channel `k`.
  std::future<CmdResult> started_transfer(const std::string& cmd, Json args, uint32_t k) {
    args["onProgress"] = Json{{"__channel", k}};
    return std::async(std::launch::async, [this, cmd, args = std::move(args)] { return invoke(cmd, args); });
  }
  // Two transfers of one target, the first held half way by its server until a file exists at `gate`:
  // the second starts once the first has sent its first message, the gate opens once the second has
  // answered or (when it was let in) sent a message of its own. Their answers.
  struct Overlapping {
    CmdResult first, second;
  };
  Overlapping second_while_first_is_held(const std::function<std::future<CmdResult>(uint32_t k)>& first,
                                         const std::function<std::future<CmdResult>(uint32_t k)>& second,
                                         const fs::path& gate) {
    const uint32_t k1 = ++transfer_channel_, k2 = ++transfer_channel_;
    auto one = first(k1);
    EXPECT_TRUE(eventually([&] { return has_message(k1); }, std::chrono::seconds(60)));
    auto two = second(k2);
    EXPECT_TRUE(eventually([&] {
      return two.wait_for(std::chrono::seconds(0)) == std::future_status::ready || has_message(k2);
    }, std::chrono::seconds(60)));
    const bool second_had_messages = has_message(k2);
    write_text(gate, "");
    Overlapping out{one.get(), two.get()};
    EXPECT_FALSE(second_had_messages) << "the second transfer began";
    return out;
  }
  bool has_message(uint32_t k) { return sh().channel(k) && !sh().channel(k)->messages().empty(); }
  // A connected session "s1" to OpenSSH's sftp-server, and the download of a remote file holding
  // `content` to a local path.
  DownloadTo downloads_of(SftpServer& server, const std::string& content) {
    write_text(dir("remoto.txt"), content);
    EXPECT_TRUE(succeeded(connect_files("s1", server)));
    return [this](const std::string& local) {
      return transfer("sftp_download", {{"sessionId", "s1"}, {"remote", dir("remoto.txt").string()}, {"local", local}});
    };
  }

 private:
  uint32_t terminal_channel_ = 5000;
  uint32_t transfer_channel_ = 7000;
  int echoes_ = 0;
};

// A clock for the copy loop that moves 100 ms on at every reading.
std::atomic<int64_t> g_readings{0};
std::chrono::steady_clock::time_point stepping_clock() {
  return std::chrono::steady_clock::time_point(std::chrono::milliseconds(100 * ++g_readings));
}

uint64_t own_size(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return uint64_t(st.st_size);
}

void set_mtime(const fs::path& p, time_t when) {
  struct timespec times[2] = {{when, 0}, {when, 0}};
  ::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

}  // namespace

TEST_F(SftpCommands, ListingKindsSizesModesAndOrder) {
  SftpServer server(dir("srv"));
  fs::path d = dir("pasta");
  fs::create_directories(d / "Pasta");
  fs::create_directories(d / "Ärger");
  write_text(d / "b.txt", "bbb");
  write_text(d / "A.TXT", "");
  write_text(d / "zeta", "z");
  write_text(d / "ção.txt", "çç");
  fs::create_symlink("Pasta", d / "link-pasta");
  fs::create_symlink("nada", d / "quebrado");
  ::chmod((d / "b.txt").c_str(), 0640);
  ::chmod((d / "A.TXT").c_str(), 0644);
  ::chmod((d / "ção.txt").c_str(), 0644);
  ::chmod((d / "Pasta").c_str(), 0750);
  set_mtime(d / "b.txt", 1700000000);
  set_mtime(d / "zeta", 0);

  ASSERT_TRUE(succeeded(connect_files("s1", server)));
  EXPECT_EQ(*invoke("sftp_home", {{"sessionId", "s1"}}), "/root");
  auto r = list("s1", (d / "Pasta" / "..").string());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["path"], d.string());
  EXPECT_EQ(listed_names(r), (std::vector<std::string>{"link-pasta", "Pasta", "Ärger", "A.TXT", "b.txt", "quebrado",
                                                       "zeta", "ção.txt"}));
  std::map<std::string, Json> by_name;
  for (const auto& e : (*r)["entries"]) by_name[e["name"].get<std::string>()] = e;
  struct Case {
    std::string name, kind;
    bool is_dir;
    uint64_t size;
    Json permissions;
  };
  for (const Case& c : std::vector<Case>{
           {"Pasta", "dir", true, own_size(d / "Pasta"), "drwxr-x---"},
           {"link-pasta", "symlink", true, 5, "lrwxrwxrwx"},  // its own size: the length of "Pasta"
           {"quebrado", "symlink", false, 4, "lrwxrwxrwx"},
           {"b.txt", "file", false, 3, "-rw-r-----"},
           {"A.TXT", "file", false, 0, "-rw-r--r--"},
           {"ção.txt", "file", false, 4, "-rw-r--r--"},
       }) {
    SCOPED_TRACE(c.name);
    const Json& e = by_name[c.name];
    EXPECT_EQ(e["kind"], c.kind);
    EXPECT_EQ(e["isDir"], c.is_dir);
    EXPECT_EQ(e["size"], c.size);
    EXPECT_EQ(e["permissions"], c.permissions);
    EXPECT_EQ(e["path"], (d / c.name).string());
  }
  EXPECT_EQ(by_name["b.txt"]["modified"], 1700000000);
  EXPECT_EQ(by_name["zeta"]["modified"], 0);  // as sent, 0 included
  // Keys in their order.
  std::vector<std::string> keys;
  for (auto it = by_name["zeta"].begin(); it != by_name["zeta"].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "path", "kind", "isDir", "size", "modified", "permissions"}));

  EXPECT_EQ(error_of(list("s1", (d / "nada").string())), "SFTP: No such file");
}

TEST_F(SftpCommands, TenMebibyteRoundTripWithPacedProgress) {
  SftpServer server(dir("srv"));
  fs::create_directories(dir("remoto"));
  const size_t size = 10u << 20;
  write_random_file(dir("enviar.bin"), size, 11);
  const std::string want = sha256_of_file(dir("enviar.bin"));
  ASSERT_TRUE(succeeded(connect_files("s1", server)));

  ProgressClock previous = progress_clock().exchange(&stepping_clock);
  g_readings = 0;
  std::vector<Json> up;
  auto uploaded = transfer(
      "sftp_upload",
      {{"sessionId", "s1"}, {"local", dir("enviar.bin").string()}, {"remoteDir", dir("remoto").string()}}, &up);
  int64_t upload_readings = g_readings.exchange(0);
  ASSERT_TRUE(uploaded) << uploaded.error();
  EXPECT_EQ(*uploaded, (dir("remoto") / "enviar.bin").string());
  EXPECT_EQ(sha256_of_file(dir("remoto") / "enviar.bin"), want);
  // The local file gives whole chunks of 131,072 bytes: with the clock 100 ms on at every reading
  // (one before the copy, one after each chunk), every second chunk is reported.
  std::vector<Json> paced{Json{{"done", 0}, {"total", size}}};
  for (uint64_t done = 2 * 131072; done <= size; done += 2 * 131072)
    paced.push_back(Json{{"done", done}, {"total", size}});
  paced.push_back(Json{{"done", size}, {"total", size}});
  EXPECT_EQ(up, paced);
  EXPECT_EQ(upload_readings, 81);

  auto target = dir("recebido.bin");
  write_text(target, "versão antiga");
  std::vector<Json> down;
  auto fetched = transfer(
      "sftp_download",
      {{"sessionId", "s1"}, {"remote", (dir("remoto") / "enviar.bin").string()}, {"local", target.string()}}, &down);
  int64_t download_readings = g_readings.exchange(0);
  progress_clock().store(previous);
  ASSERT_TRUE(fetched) << fetched.error();
  EXPECT_EQ(*fetched, size);
  EXPECT_EQ(sha256_of_file(target), want);
  EXPECT_FALSE(fs::exists(target.string() + ".part"));
  // The remote side hands over what has arrived (up to kSftpDownloadChunk at a time), so chunks vary;
  // the pacing rule does not.
  ASSERT_GE(down.size(), 2u);
  EXPECT_EQ(down.front(), (Json{{"done", 0}, {"total", size}}));
  EXPECT_EQ(down.back(), (Json{{"done", size}, {"total", size}}));
  int64_t chunks = download_readings - 1;
  EXPECT_GE(chunks, int64_t(size / kSftpDownloadChunk));
  EXPECT_EQ(int64_t(down.size()) - 2, chunks / 2);
  for (size_t i = 1; i + 1 < down.size(); ++i) {
    EXPECT_EQ(down[i]["total"], size);
    EXPECT_GT(down[i]["done"].get<uint64_t>(), down[i - 1]["done"].get<uint64_t>());
  }
}

TEST_F(SftpCommands, RecursiveDeleteInTheOrderOfItsWalk) {
  SftpServer server(dir("srv"));
  // On tmpfs a folder lists its entries newest first: made in reverse, /t lists f1, f2, s1, s2.
  const TempDir shm = TempDir::under("/dev/shm", "sftp");
  fs::path t = shm / "t";
  fs::create_directories(t / "s2");
  fs::create_directories(t / "s1");
  write_text(t / "s1" / "g", "g");
  write_text(t / "f2", "2");
  write_text(t / "f1", "1");
  ASSERT_TRUE(succeeded(connect_files("s1", server)));
  std::vector<std::string> order;
  for (const auto& e : fs::directory_iterator(t)) order.push_back(e.path().filename().string());
  ASSERT_EQ(order, (std::vector<std::string>{"f1", "f2", "s1", "s2"})) << "this test needs a tmpfs /dev/shm";

  size_t before = server.requests().size();
  ASSERT_TRUE(succeeded(invoke("sftp_delete", {{"sessionId", "s1"}, {"paths", {t.string()}}})));
  std::string T = t.string();
  EXPECT_EQ(server.requests(before), (std::vector<std::string>{
                                         "lstat name \"" + T + "\"",
                                         "opendir \"" + T + "\"",
                                         "closedir \"" + T + "\"",
                                         "remove name \"" + T + "/f1\"",
                                         "remove name \"" + T + "/f2\"",
                                         "opendir \"" + T + "/s2\"",
                                         "closedir \"" + T + "/s2\"",
                                         "opendir \"" + T + "/s1\"",
                                         "closedir \"" + T + "/s1\"",
                                         "remove name \"" + T + "/s1/g\"",
                                         "rmdir name \"" + T + "/s1\"",
                                         "rmdir name \"" + T + "/s2\"",
                                         "rmdir name \"" + T + "\"",
                                     }));
  EXPECT_FALSE(fs::exists(t));
}

TEST_F(SftpCommands, DeleteStopsAtTheRootAndNeverFollowsLinks) {
  SftpServer server(dir("srv"));
  fs::path d = dir("apagar");
  fs::create_directories(d / "arvore");
  fs::create_directories(dir("valioso") / "dentro");
  write_text(dir("valioso") / "dentro" / "x.txt", "não apague");
  fs::create_symlink(dir("valioso"), d / "arvore" / "link");  // inside a deleted tree
  fs::create_symlink(dir("valioso"), d / "link-no-topo");     // given itself
  write_text(d / "um.txt", "1");
  write_text(d / "tres.txt", "3");
  ASSERT_TRUE(succeeded(connect_files("s1", server)));

  auto r = invoke("sftp_delete", {{"sessionId", "s1"},
                                  {"paths",
                                   {(d / "arvore").string(), (d / "link-no-topo").string(), (d / "um.txt").string(),
                                    " / ", (d / "tres.txt").string()}}});
  EXPECT_EQ(error_of(r), "operação recusada na raiz do sistema de arquivos");
  EXPECT_FALSE(fs::exists(d / "arvore"));
  EXPECT_FALSE(fs::is_symlink(d / "link-no-topo"));
  EXPECT_FALSE(fs::exists(d / "um.txt"));
  EXPECT_TRUE(fs::exists(d / "tres.txt"));
  EXPECT_EQ(read_text_file(dir("valioso") / "dentro" / "x.txt"), "não apague");

  EXPECT_EQ(error_of(invoke("sftp_delete", {{"sessionId", "s1"}, {"paths", {(d / "nada").string()}}})),
            "SFTP: No such file");
  EXPECT_EQ(*invoke("sftp_delete", {{"sessionId", "s1"}, {"paths", Json::array()}}), Json(nullptr));
  EXPECT_EQ(error_of(invoke("sftp_delete", {{"sessionId", "outra"}, {"paths", Json::array()}})),
            "sessão não encontrada ou já encerrada");
}

TEST_F(SftpCommands, CreateAndRenameWithTheRootRefusedBeforeAnyRequest) {
  SftpServer server(dir("srv"));
  fs::path d = dir("mexer");
  fs::create_directories(d);
  write_text(d / "ocupado", "x");
  ASSERT_TRUE(succeeded(connect_files("s1", server)));

  EXPECT_EQ(*invoke("sftp_mkdir", {{"sessionId", "s1"}, {"path", (d / " nova").string()}}), Json(nullptr));
  EXPECT_TRUE(fs::is_directory(d / " nova"));  // the blank is kept
  EXPECT_EQ(
      *invoke("sftp_rename", {{"sessionId", "s1"}, {"from", (d / " nova").string()}, {"to", (d / "velha").string()}}),
      Json(nullptr));
  EXPECT_TRUE(fs::is_directory(d / "velha"));

  size_t before = server.requests().size();
  for (std::string root : {"/", " // ", ""}) {
    auto r = invoke("sftp_rename", {{"sessionId", "s1"}, {"from", root}, {"to", (d / "x").string()}});
    EXPECT_EQ(error_of(r), "operação recusada na raiz do sistema de arquivos") << root;
  }
  EXPECT_EQ(server.requests(before), std::vector<std::string>{});
  EXPECT_EQ(error_of(invoke("sftp_rename", {{"sessionId", "outra"}, {"from", "/"}, {"to", "/x"}})),
            "sessão não encontrada ou já encerrada");

  // No root check for creation: the server answers.
  EXPECT_EQ(error_of(invoke("sftp_mkdir", {{"sessionId", "s1"}, {"path", "/"}})), "SFTP: Failure");
  EXPECT_EQ(server.requests(before), (std::vector<std::string>{"mkdir name \"/\" mode 0777"}));
  EXPECT_EQ(error_of(invoke("sftp_mkdir", {{"sessionId", "s1"}, {"path", (d / "ocupado").string()}})), "SFTP: Failure");
  EXPECT_EQ(error_of(invoke("sftp_rename",
                            {{"sessionId", "s1"}, {"from", (d / "nada").string()}, {"to", (d / "y").string()}})),
            "SFTP: No such file");
}

TEST_F(SftpCommands, HostileNamesAreNeitherListedNorFollowed) {
  auto entry = [](std::string_view name, std::string type) { return Json{{"name_hex", hex_of(name)}, {"type", type}}; };
  Json config{{"dirs",
               {{"/d",
                 {entry(".", "dir"), entry("..", "dir"), entry("ok.txt", "file"), entry("sub", "dir"),
                  entry("../../etc", "dir"), entry("a/b", "dir"), entry("c\\d", "file"),
                  entry(std::string_view("nul\0x", 5), "file"), entry("", "file"), entry("\xff.txt", "file")}},
                {"/d/sub", {entry("g", "file")}}}}};
  SftpServer server(dir("srv"), fake_sftp_subsystem(dir("srv"), config));
  ASSERT_TRUE(succeeded(connect_files("s1", server)));

  auto r = list("s1", "/d");
  ASSERT_TRUE(r) << r.error();
  // A backslash is an ordinary character of a name.
  EXPECT_EQ(listed_names(r), (std::vector<std::string>{"sub", "c\\d", "ok.txt", "\xEF\xBF\xBD.txt"}));
  // The folder's handle is closed without waiting for the answer.
  ASSERT_TRUE(eventually([&] { return server.requests().back() == "CLOSE /d"; }, std::chrono::seconds(10)));

  size_t before = server.requests().size();
  ASSERT_TRUE(succeeded(invoke("sftp_delete", {{"sessionId", "s1"}, {"paths", {"/d"}}})));
  EXPECT_EQ(server.requests(before), (std::vector<std::string>{
                                         "LSTAT /d",
                                         "OPENDIR /d",
                                         "READDIR /d",
                                         "READDIR /d",
                                         "CLOSE /d",
                                         "REMOVE /d/ok.txt",
                                         "REMOVE /d/c\\d",
                                         "REMOVE /d/\\xff.txt",
                                         "OPENDIR /d/sub",
                                         "READDIR /d/sub",
                                         "READDIR /d/sub",
                                         "CLOSE /d/sub",
                                         "REMOVE /d/sub/g",
                                         "RMDIR /d/sub",
                                         "RMDIR /d",
                                     }));
}

TEST_F(SftpCommands, FailedDownloadsLeaveTheTargetAsItWas) {
  constexpr uint64_t kSize = 4u << 20;
  struct Halfway {
    std::string what, folder;
    Json fault;  // of the fake server, after 40 reads
    std::string want;
  };
  for (const Halfway& h : std::vector<Halfway>{
           {"the server ends", "fake-exit", {{"exit_after_reads", 40}}, "Erro de E/S: o servidor encerrou a sessão"},
           // A failure status is not the end of the file: the download fails with the server's text.
           {"a read fails", "fake-fail", {{"fail_reads_after", 40}, {"status_hex", hex_of("falha de leitura")}},
            "Erro de E/S: falha de leitura"},
       }) {
    SCOPED_TRACE(h.what);
    Json config = h.fault;
    config["files"] = {{"/grande.bin", kSize}};
    fs::path root = dir(h.folder);
    SftpServer fake(root, fake_sftp_subsystem(root, config));
    ASSERT_TRUE(succeeded(connect_files("s1", fake)));
    auto target = dir("alvo.bin");
    write_text(target, "versão antiga");
    std::vector<Json> messages;
    auto r = transfer("sftp_download", {{"sessionId", "s1"}, {"remote", "/grande.bin"}, {"local", target.string()}},
                      &messages);
    EXPECT_EQ(error_of(r), h.want);
    EXPECT_EQ(read_text_file(target), "versão antiga");
    EXPECT_FALSE(fs::exists(target.string() + ".part"));
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.front(), (Json{{"done", 0}, {"total", kSize}}));
    EXPECT_NE(messages.back()["done"], kSize);
    ASSERT_TRUE(invoke("files_disconnect", {{"sessionId", "s1"}}));
  }

  SftpServer server(dir("srv"));
  write_text(dir("remoto.txt"), "conteúdo");
  ASSERT_TRUE(succeeded(connect_files("s2", server)));
  struct Case {
    std::string what;
    fs::path local;
    std::string remote, want;
    bool messages, part_left;
  };
  fs::create_directories(dir("uma-pasta"));
  for (const Case& c : std::vector<Case>{
           {"missing remote file", dir("nada.txt"), dir("nao-existe.txt").string(), "SFTP: No such file", false, false},
           {"missing local folder", dir("sem-pasta") / "x.txt", dir("remoto.txt").string(),
            "Erro de E/S: No such file or directory (os error 2)", false, false},
           {"target is a folder", dir("uma-pasta"), dir("remoto.txt").string(),
            "Erro de E/S: Is a directory (os error 21)", true, true},
       }) {
    SCOPED_TRACE(c.what);
    std::vector<Json> m;
    auto got = transfer("sftp_download", {{"sessionId", "s2"}, {"remote", c.remote}, {"local", c.local.string()}}, &m);
    EXPECT_EQ(error_of(got), c.want);
    EXPECT_EQ(!m.empty(), c.messages);
    EXPECT_EQ(fs::exists(c.local.string() + ".part"), c.part_left);
  }
  // The side file left by the failed rename is complete.
  EXPECT_EQ(read_text_file(dir("uma-pasta").string() + ".part"), "conteúdo");
}

TEST_F(SftpCommands, ADownloadNeverWritesIntoWhatIsAtItsSideFile) {
  SftpServer server(dir("srv"));
  expect_planted_side_files_untouched(downloads_of(server, "conteúdo baixado"), dir("baixados"), "conteúdo baixado");
}

TEST_F(SftpCommands, ADownloadKeepsTheModeOfTheFileItReplaces) {
  SftpServer server(dir("srv"));
  expect_download_modes(downloads_of(server, "conteúdo baixado"), dir("baixados"), "conteúdo baixado");
}

TEST_F(SftpCommands, ADownloadsNameIsFlushedWithItsFolder) {
  SftpServer server(dir("srv"));
  expect_folder_flushed_after_download(downloads_of(server, "conteúdo baixado"), dir("baixados"), "conteúdo baixado");
}

// Whether no progress message shows more done than its total (a total of 0 stands for an unknown size).
::testing::AssertionResult done_within_total(const std::vector<Json>& messages) {
  for (const auto& m : messages)
    if (m["total"] != 0 && m["done"].get<uint64_t>() > m["total"].get<uint64_t>())
      return ::testing::AssertionFailure() << "message " << m.dump();
  return ::testing::AssertionSuccess();
}

TEST_F(SftpCommands, ADownloadPastItsAnnouncedSizeEndsUnlessItGrewALittle) {
  constexpr uint64_t kAnnounced = 100000;
  struct Case {
    std::string what;
    Json served;       // the bytes the reads bring: a count, or null for reads without end
    std::string want;  // empty: downloaded whole
  };
  for (const Case& c : std::vector<Case>{
           // A log written to while it is read.
           {"grown a little", 300000, ""},
           {"never ends", nullptr,
            "o servidor enviou muito além dos 100000 bytes anunciados do arquivo; o download foi interrompido"},
       }) {
    SCOPED_TRACE(c.what);
    fs::path root = dir("fake-" + std::to_string(c.served.is_null()));
    SftpServer fake(root, fake_sftp_subsystem(root, Json{{"grown_files", {{"/log.txt", {kAnnounced, c.served}}}}}));
    ASSERT_TRUE(succeeded(connect_files("s1", fake)));
    auto target = dir("log.txt");
    write_text(target, "versão antiga");
    ProgressClock previous = progress_clock().exchange(&stepping_clock);
    std::vector<Json> messages;
    auto r = transfer("sftp_download", {{"sessionId", "s1"}, {"remote", "/log.txt"}, {"local", target.string()}},
                      &messages);
    progress_clock().store(previous);
    ASSERT_GT(messages.size(), 2u);  // the intermediate ones too
    EXPECT_EQ(messages.front(), (Json{{"done", 0}, {"total", kAnnounced}}));
    EXPECT_TRUE(done_within_total(messages));
    if (c.want.empty()) {
      ASSERT_TRUE(r) << error_of(r);
      EXPECT_EQ(*r, c.served);
      EXPECT_EQ(messages.back(), (Json{{"done", c.served}, {"total", c.served}}));
      std::string got = read_text_file(target);
      ASSERT_EQ(got.size(), c.served.get<size_t>());
      for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(uint8_t(got[i]), i % 251) << i;
    } else {
      EXPECT_EQ(error_of(r), c.want);
      EXPECT_EQ(read_text_file(target), "versão antiga");
      // It stopped at its bound, far from the disk's end.
      EXPECT_LE(messages.back()["done"].get<uint64_t>(), download_bound(kAnnounced));
    }
    EXPECT_FALSE(fs::exists(target.string() + ".part"));
    ASSERT_TRUE(invoke("files_disconnect", {{"sessionId", "s1"}}));
  }
}

// The bytes of a file of the scripted server: byte i is i % 251.
std::string served_bytes(size_t size) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = char(i % 251);
  return out;
}

// One download owns its target and its side file: while a large SFTP download holds its side file
// (the server holds the rest of its reads back), a download of another file from a slow FTP server to
// the same target, or to the first one's side file, is refused at once, touching nothing; the first
// then replaces the target with exactly its bytes, and once it has ended the name takes downloads
// again.
TEST_F(SftpCommands, ASecondDownloadToATargetBeingWrittenIsRefused) {
  const size_t size = 8u << 20;
  OddFtpd slow(OddFtpdOptions().with_modes({"retr-trickle"}));
  write_random_file(slow.root() / "outro.bin", 16u << 10, 5);
  ASSERT_TRUE(succeeded(connect("f1", ftp_connection(slow.port()))));
  const fs::path target = dir("alvo.bin");
  const fs::path side = target.string() + ".part";
  for (const fs::path& second_target : {target, side}) {
    SCOPED_TRACE(second_target.filename().string());
    const fs::path gate = dir("abrir-" + second_target.filename().string());
    const fs::path served = dir("srv-" + second_target.filename().string());
    SftpServer server(served, fake_sftp_subsystem(served, Json{{"files", {{"/grande.bin", size}}},
                                                   {"gate", {{"after", 4}, {"file", gate.string()}}}}));
    ASSERT_TRUE(succeeded(connect_files("s1", server)));
    write_text(target, "versão antiga");
    slow.clear_commands();
    auto r = second_while_first_is_held(
        [&](uint32_t k) {
          return started_transfer("sftp_download", {{"sessionId", "s1"}, {"remote", "/grande.bin"}, {"local", target.string()}}, k);
        },
        [&](uint32_t k) {
          return started_transfer("sftp_download", {{"sessionId", "f1"}, {"remote", "/outro.bin"}, {"local", second_target.string()}}, k);
        },
        gate);
    EXPECT_EQ(r.first.value_or(Json("<failed>")), size) << error_of(r.first);
    EXPECT_EQ(error_of(r.second), "outro download ainda está gravando este arquivo");
    EXPECT_TRUE(read_text_file(target) == served_bytes(size)) << fs::file_size(target) << " bytes";
    EXPECT_FALSE(fs::exists(side));
    EXPECT_EQ(count_in(slow.commands(), "RETR "), 0u);

    // Once the first has ended, the name is free again.
    auto third = transfer("sftp_download", {{"sessionId", "f1"}, {"remote", "/outro.bin"}, {"local", second_target.string()}});
    EXPECT_TRUE(succeeded(third)) << error_of(third);
    EXPECT_EQ(sha256_of_file(second_target), sha256_of_file(slow.root() / "outro.bin"));
    fs::remove(second_target);
    ASSERT_TRUE(invoke("files_disconnect", {{"sessionId", "s1"}}));
  }
}

// Two uploads of one session to one remote path would write into each other's file: while the first
// is held half way (the server holds its writes' answers back), the second is refused at once; once
// the first has ended the path takes uploads again.
TEST_F(SftpCommands, ASecondUploadToAPathBeingWrittenIsRefused) {
  const fs::path gate = dir("abrir");
  SftpServer server(dir("srv"), fake_sftp_subsystem(dir("srv"), Json{{"files", {{"/up/grande.bin", 0}, {"//up/./grande.bin", 0}}},
                                                                     {"gate", {{"after", 2}, {"file", gate.string()}}}}));
  write_random_file(dir("grande.bin"), 4u << 20, 9);
  ASSERT_TRUE(succeeded(connect_files("s1", server)));
  auto upload = [&](const std::string& remote_dir) {
    return [&, remote_dir](uint32_t k) {
      return started_transfer("sftp_upload",
                              {{"sessionId", "s1"}, {"local", dir("grande.bin").string()}, {"remoteDir", remote_dir}}, k);
    };
  };
  // The same path, spelled otherwise.
  auto r = second_while_first_is_held(upload("/up"), upload("//up/./"), gate);
  EXPECT_EQ(r.first.value_or(Json("<failed>")), "/up/grande.bin") << error_of(r.first);
  EXPECT_EQ(error_of(r.second), "outro envio ainda está gravando este arquivo no servidor");
  EXPECT_EQ(count_in(read_text_file(dir("srv") / "requests.log"), "OPEN /up/grande.bin"), 1u);

  auto third = transfer("sftp_upload", {{"sessionId", "s1"}, {"local", dir("grande.bin").string()}, {"remoteDir", "/up"}});
  EXPECT_TRUE(succeeded(third)) << error_of(third);
}

TEST_F(SftpCommands, UploadFailures) {
  SftpServer server(dir("srv"));
  ASSERT_TRUE(succeeded(connect_files("s1", server)));
  write_text(dir("nota.txt"), "nota");
  struct Case {
    std::string what, local, remote_dir, want;
  };
  for (const Case& c : std::vector<Case>{
           {"no file name", "C:\\", "/tmp", "nome de arquivo local inválido"},
           {"missing local file", dir("nao-existe.txt").string(), dir("").string(),
            "Erro de E/S: No such file or directory (os error 2)"},
           {"missing remote folder", dir("nota.txt").string(), dir("nao-existe").string(), "SFTP: No such file"},
       }) {
    auto r = transfer("sftp_upload", {{"sessionId", "s1"}, {"local", c.local}, {"remoteDir", c.remote_dir}});
    EXPECT_EQ(error_of(r), c.want) << c.what;
  }
  // An existing remote file is replaced whole by a shorter one.
  fs::create_directories(dir("destino"));
  write_text(dir("destino") / "nota.txt", "um texto bem mais longo");
  auto r = transfer(
      "sftp_upload",
      {{"sessionId", "s1"}, {"local", dir("nota.txt").string()}, {"remoteDir", dir("destino").string() + "/"}});
  EXPECT_EQ(r.value_or(Json("<failed>")), (dir("destino") / "nota.txt").string());
  EXPECT_EQ(read_text_file(dir("destino") / "nota.txt"), "nota");

  // A server that refuses the writes: an I/O error with its text.
  Json config{{"files", {{"/up/nota.txt", 0}}}, {"write_status", 4}, {"status_hex", hex_of("disco cheio")}};
  SftpServer full(dir("cheio"), fake_sftp_subsystem(dir("cheio"), config));
  ASSERT_TRUE(succeeded(connect_files("s2", full)));
  std::vector<Json> messages;
  auto refused = transfer("sftp_upload",
                          {{"sessionId", "s2"}, {"local", dir("nota.txt").string()}, {"remoteDir", "/up"}}, &messages);
  EXPECT_EQ(error_of(refused), "Erro de E/S: disco cheio");
  EXPECT_EQ(messages, (std::vector<Json>{Json{{"done", 0}, {"total", 4}}}));  // no last message
}

TEST_F(SftpCommands, AFileWhoseSizeReadsZeroUploadsWhatItHolds) {
  const std::string local = "/proc/self/mountinfo";
  ASSERT_EQ(fs::file_size(local), 0u);
  const std::string held = read_text_file(local);
  ASSERT_FALSE(held.empty());
  SftpServer server(dir("srv"));
  fs::create_directories(dir("remoto"));
  ASSERT_TRUE(succeeded(connect_files("s1", server)));
  std::vector<Json> messages;
  auto r = transfer("sftp_upload", {{"sessionId", "s1"}, {"local", local}, {"remoteDir", dir("remoto").string()}}, &messages);
  ASSERT_TRUE(succeeded(r));
  EXPECT_EQ(read_text_file(dir("remoto") / "mountinfo"), held);
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages.front(), (Json{{"done", 0}, {"total", held.size()}}));
  EXPECT_EQ(messages.back(), (Json{{"done", held.size()}, {"total", held.size()}}));
}

TEST_F(SftpCommands, FileSessionOnATerminalsConnection) {
  SftpServer server(dir("srv"));
  auto events = open_terminal("t1", server);
  EXPECT_EQ(server.sessions_opened(), 0u);

  // Two commands at once open one SFTP session.
  auto a = std::async(std::launch::async, [&] { return invoke("sftp_home", {{"sessionId", "t1"}}); });
  auto b = std::async(std::launch::async, [&] { return invoke("sftp_home", {{"sessionId", "t1"}}); });
  EXPECT_EQ(a.get().value_or("<failed>"), "/root");
  EXPECT_EQ(b.get().value_or("<failed>"), "/root");
  EXPECT_TRUE(succeeded(list("t1", "/")));
  EXPECT_EQ(server.sessions_opened(), 1u);

  // files_disconnect closes it and leaves the terminal; the next command opens a fresh one.
  ASSERT_TRUE(succeeded(invoke("files_disconnect", {{"sessionId", "t1"}})));
  EXPECT_TRUE(eventually([&] { return server.sessions_closed() == 1; }, std::chrono::seconds(10)));
  EXPECT_TRUE(echoes("t1", events, "AINDA"));
  EXPECT_EQ(invoke("sftp_home", {{"sessionId", "t1"}}).value_or("<failed>"), "/root");
  EXPECT_EQ(server.sessions_opened(), 2u);

  // The terminal's end closes its file session.
  ASSERT_TRUE(succeeded(invoke("ssh_close", {{"sessionId", "t1"}})));
  ASSERT_TRUE(events->wait_for(closed));
  EXPECT_TRUE(eventually([&] { return server.sessions_closed() == 2; }, std::chrono::seconds(10)));
  EXPECT_EQ(error_of(invoke("sftp_home", {{"sessionId", "t1"}})), "sessão não encontrada ou já encerrada");

  // Neither an unknown id nor a terminal without an SSH connection (a local console) has one.
  EXPECT_EQ(error_of(invoke("sftp_list", {{"sessionId", "nunca"}, {"path", "/"}})),
            "sessão não encontrada ou já encerrada");
  auto local = std::make_shared<TerminalSession>();
  app_state().terminal_sessions.insert("wsl", local);
  EXPECT_EQ(error_of(invoke("sftp_home", {{"sessionId", "wsl"}})), "sessão não encontrada ou já encerrada");
  app_state().terminal_sessions.take("wsl");
}

TEST_F(SftpCommands, TerminalEndLeavesASessionOfItsOwnConnectionAlone) {
  SftpServer server(dir("srv"));
  auto events = open_terminal("t1", server);
  // files_connect under the terminal's id: a session on a connection of its own, which wins.
  ASSERT_TRUE(succeeded(connect_files("t1", server, "ssh")));
  EXPECT_EQ(invoke("sftp_home", {{"sessionId", "t1"}}).value_or("<failed>"), "/root");
  ASSERT_TRUE(succeeded(invoke("ssh_close", {{"sessionId", "t1"}})));
  ASSERT_TRUE(events->wait_for(closed));
  EXPECT_EQ(invoke("sftp_home", {{"sessionId", "t1"}}).value_or("<failed>"), "/root");
  EXPECT_EQ(server.sessions_closed(), 0u);

  // files_disconnect ends it and disconnects its connection (the terminal's went first).
  ASSERT_TRUE(eventually([&] { return count_in(server.sshd().log(), "Received disconnect") == 1; },
                         std::chrono::seconds(10)));
  size_t disconnects = 1;
  ASSERT_TRUE(succeeded(invoke("files_disconnect", {{"sessionId", "t1"}})));
  EXPECT_TRUE(eventually([&] { return count_in(server.sshd().log(), "Received disconnect") == disconnects + 1; },
                         std::chrono::seconds(10)))
      << server.sshd().log();
  EXPECT_EQ(error_of(invoke("sftp_home", {{"sessionId", "t1"}})), "sessão não encontrada ou já encerrada");
  // Both connections' sockets are closed with them.
  EXPECT_TRUE(eventually([&] { return own_connections_to(server.sshd().port()) == 0; }, std::chrono::seconds(10)))
      << own_connections_to(server.sshd().port()) << " sockets still connected to the server";
}

namespace {

// OpenSSH's sftp-server, logging as SftpServer's own does, started only once a file exists at `gate`.
std::string gated_sftp_subsystem(const fs::path& dir, const fs::path& gate) {
  fs::create_directories(dir);
  fs::path wrapper = dir / "sftp-gated.sh";
  write_text(wrapper, "#!/bin/sh\nwhile [ ! -e " + shell_quote(gate.string()) + " ]; do sleep 0.02; done\n"
                      "exec /usr/lib/openssh/sftp-server -l DEBUG3 -e 2>>" +
                          shell_quote((dir / "requests.log").string()) + "\n");
  fs::permissions(wrapper, fs::perms::owner_all);
  return wrapper.string();
}

// The file-session lock taken by the test until it lets it go: what waits for it then can be counted.
class HeldFileSessions {
 public:
  HeldFileSessions() : done_(start_task(hold(state_))) {
    EXPECT_TRUE(eventually([&] { return state_->load() == 1; }));
  }
  ~HeldFileSessions() { release(); }
  size_t waiting() const { return app_state().file_sessions.waiting(); }
  void release() {
    if (state_->exchange(2) == 1) done_.get();
  }

 private:
  static Task<void> hold(std::shared_ptr<std::atomic<int>> state) {
    auto guard = co_await app_state().file_sessions.lock();
    *state = 1;
    while (state->load() != 2) co_await sleep_for(std::chrono::milliseconds(2));
  }
  std::shared_ptr<std::atomic<int>> state_ = std::make_shared<std::atomic<int>>(0);
  std::future<void> done_;
};

}  // namespace

// SFTP opening on a terminal's connection and ended before it registers, by files_disconnect or by
// the terminal's end, while it waits for the file-session lock with its SFTP channel open: it is never
// registered ("sessão não encontrada ou já encerrada"), and its channel is closed on the server.
TEST_F(SftpCommands, AnSftpOpeningOnATerminalsConnectionEndedBeforeItRegistersIsNeverRegistered) {
  for (const char* end : {"files_disconnect", "the terminal's end"}) {
    SCOPED_TRACE(end);
    const bool by_disconnect = std::string(end) == "files_disconnect";
    const fs::path root = dir(by_disconnect ? "srv-desligado" : "srv-terminal");
    const fs::path gate = root / "gate";
    SftpServer server(root, gated_sftp_subsystem(root, gate));
    auto events = open_terminal("t1", server);
    auto home = std::async(std::launch::async, [&] { return invoke("sftp_home", {{"sessionId", "t1"}}); });
    // The subsystem started (the wrapper waits at the gate) before the lock is taken: the opening's
    // look-ups are behind it, its SFTP channel is opening.
    ASSERT_TRUE(eventually([&] { return !server.subsystem_pids("sftp-gated").empty(); }, std::chrono::seconds(20)));
    HeldFileSessions held;
    std::future<CmdResult> ending;
    if (!by_disconnect) {
      // The terminal's teardown waits for the lock to close its file session.
      ASSERT_TRUE(succeeded(invoke("ssh_close", {{"sessionId", "t1"}})));
      ASSERT_TRUE(eventually([&] { return held.waiting() == 1; }, std::chrono::seconds(20)));
    }
    write_text(gate, "");
    ASSERT_TRUE(eventually([&] { return held.waiting() == (by_disconnect ? 1u : 2u); }, std::chrono::seconds(20)))
        << "the opening never reached its registration";
    if (by_disconnect) {
      ending = std::async(std::launch::async, [&] { return invoke("files_disconnect", {{"sessionId", "t1"}}); });
      ASSERT_TRUE(eventually([&] { return held.waiting() == 2; }, std::chrono::seconds(20)));
    }
    held.release();
    EXPECT_EQ(error_of(home.get()), "sessão não encontrada ou já encerrada");
    if (by_disconnect) {
      EXPECT_TRUE(succeeded(ending.get()));
    }
    EXPECT_TRUE(eventually([&] { return server.sessions_closed() == 1; }, std::chrono::seconds(10)))
        << "the server's SFTP session stays open";
    if (by_disconnect) {
      // The terminal runs on, and the next call opens SFTP afresh.
      EXPECT_TRUE(echoes("t1", events, "AINDA"));
      EXPECT_EQ(invoke("sftp_home", {{"sessionId", "t1"}}).value_or("<failed>"), "/root");
      EXPECT_EQ(server.sessions_opened(), 2u);
      ASSERT_TRUE(succeeded(invoke("ssh_close", {{"sessionId", "t1"}})));
    }
    ASSERT_TRUE(events->wait_for(closed));
    EXPECT_EQ(error_of(invoke("sftp_home", {{"sessionId", "t1"}})), "sessão não encontrada ou já encerrada");
  }
}

TEST_F(SftpCommands, ConnectToAServerWithoutSftp) {
  SftpServer server(dir("srv"), "");
  size_t disconnects = count_in(server.sshd().log(), "Received disconnect");
  EXPECT_EQ(error_of(connect_files("s1", server)), "o servidor não aceitou SFTP: Channel request subsystem failed");
  // The connection opened for it is ended, and nothing is registered.
  EXPECT_TRUE(eventually([&] { return count_in(server.sshd().log(), "Received disconnect") == disconnects + 1; },
                         std::chrono::seconds(10)));
  EXPECT_EQ(error_of(invoke("sftp_home", {{"sessionId", "s1"}})), "sessão não encontrada ou já encerrada");
}
