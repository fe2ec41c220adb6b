// Listing, creating, renaming and deleting on FTP sessions, the refusals that keep outside text
// away from commands, and one session's slow operation leaving the others alone.
#include <future>
#include <thread>

#include "tests/files/ftp_env.hpp"
#include "tests/support/command_checks.hpp"

using namespace sk;
using namespace sk::testing;

namespace {

// Checks file management commands on FTP sessions by three traces: the command's result, the files
// on the test server's disk, and the log of FTP commands the server received. Each test starts its
// own OddFtpd, whose modes change how it replies, connects a session to it and calls commands by
// that session's id. lines_of, commands_from and without cut the log down to the commands under
// test, so their exact order can be compared. Calling clear_commands before a step keeps the login
// out of that comparison.
class FtpOperations : public FtpEnvTest {};

// Splits at line feeds. A final line feed adds no empty line, but an empty line in between is
// kept, so callers erase empty strings before comparing: "a\n\nb" gives a, an empty string and b.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    out.push_back(text.substr(start, nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

// The command lines from the first one that begins with `from` on.
std::vector<std::string> commands_from(const std::string& log, const std::string& from) {
  auto all = lines_of(log);
  // rfind at position 0 tests only the start of a line, so the text in the middle of one does not
  // match. With no match the result is empty.
  for (size_t i = 0; i < all.size(); ++i)
    if (all[i].rfind(from, 0) == 0) return std::vector<std::string>(all.begin() + long(i), all.end());
  return {};
}

// Without the data-connection set-up and the control commands of no interest here.
std::vector<std::string> without(std::vector<std::string> lines, std::vector<std::string> verbs) {
  std::erase_if(lines, [&](const std::string& l) {
    for (const auto& v : verbs)
      if (l.rfind(v, 0) == 0) return true;
    return false;
  });
  return lines;
}

// The same four entries are listed twice per server. Folders come first, then files, each group by
// name without regard to case: alfa, Zeta, a.txt, B.txt.
TEST_F(FtpOperations, ListingThroughMlsdAndThroughListWithTheFallBack) {
  for (bool refuse_mlsd : {false, true}) {
    SCOPED_TRACE(refuse_mlsd ? "MLSD refused" : "MLSD");
    OddFtpdOptions o;
    if (refuse_mlsd) o.modes = {"mlsd500"};
    OddFtpd server(o);
    std::filesystem::create_directories(server.root() / "docs" / "Zeta");
    std::filesystem::create_directories(server.root() / "docs" / "alfa");
    write_text(server.root() / "docs" / "B.txt", "bb");
    write_text(server.root() / "docs" / "a.txt", "a");
    ASSERT_TRUE(succeeded(connect("s1", ftp_connection(server.port()))));
    for (int round = 0; round < 2; ++round) {
      auto r = list("s1", "/docs");
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ((*r)["path"], "/docs");
      EXPECT_EQ(listed_names(r), (std::vector<std::string>{"alfa", "Zeta", "a.txt", "B.txt"}));
      const auto& b = (*r)["entries"][3];
      EXPECT_EQ(b["path"], "/docs/B.txt");
      EXPECT_EQ(b["kind"], "file");
      EXPECT_EQ(b["size"], 2);
      EXPECT_TRUE(b["modified"].is_number_unsigned());
      // MLSD lines carry no permission text; LIST lines of the Unix form do.
      EXPECT_EQ(b["permissions"].is_null(), !refuse_mlsd);
      EXPECT_EQ((*r)["entries"][0]["isDir"], true);
    }
    // A refused MLSD is asked once per connection; then LIST directly.
    EXPECT_EQ(count_in(server.commands(), "MLSD"), refuse_mlsd ? 1u : 2u);
    // Both counts are taken before the home listings below, which would add to them. With MLSD
    // refused, the first round sends MLSD and LIST, the second LIST alone: 1 and 2.
    EXPECT_EQ(count_in(server.commands(), "LIST"), refuse_mlsd ? 2u : 0u);
    // An empty path, blanks or "." list the home folder.
    for (std::string home : {"", "  ", "."}) {
      auto h = list("s1", home);
      ASSERT_TRUE(h) << h.error();
      EXPECT_EQ((*h)["path"], "/");
    }
  }
}

TEST_F(FtpOperations, DeleteWalksTheTreeDepthFirstAndEndsAtTheRoot) {
  OddFtpd server;
  auto t = server.root() / "t";
  std::filesystem::create_directories(t / "s1");
  std::filesystem::create_directories(t / "s2");
  write_text(t / "f1", "1");
  write_text(t / "f2", "2");
  write_text(t / "s1" / "g", "g");
  write_text(server.root() / "fica.txt", "fica");
  ASSERT_TRUE(succeeded(connect("s1", ftp_connection(server.port()))));
  server.clear_commands();
  auto r = invoke("sftp_delete", {{"sessionId", "s1"}, {"paths", {"/t"}}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(std::filesystem::exists(t));
  EXPECT_TRUE(std::filesystem::exists(server.root() / "fica.txt"));
  // pyftpdlib lists in name order. The parent's listing first tells a link from a folder.
  auto sent = without(lines_of(server.commands()), {"PASV", "TYPE"});
  std::erase(sent, "");
  // Files go as their folder is read, then the subfolders, last one first: s2 before s1. RMD comes
  // once a folder is empty, so /t follows both. The closing CWD leaves the session at the root,
  // not in a folder that no longer exists.
  EXPECT_EQ(sent, (std::vector<std::string>{"CWD /", "LIST", "CWD /t", "LIST", "DELE /t/f1", "DELE /t/f2", "CWD /t/s2",
                                            "LIST", "RMD /t/s2", "CWD /t/s1", "LIST", "DELE /t/s1/g", "RMD /t/s1",
                                            "RMD /t", "CWD /"}));
}

TEST_F(FtpOperations, DeleteOfFilesMissingPathsAndTheRoot) {
  OddFtpd server;
  write_text(server.root() / "um.txt", "1");
  write_text(server.root() / "tres.txt", "3");
  ASSERT_TRUE(succeeded(connect("s1", ftp_connection(server.port()))));
  // Paths are handled in order and the first refusal stops the rest: um.txt is gone, the root is
  // refused, tres.txt is not reached.
  auto r = invoke("sftp_delete", {{"sessionId", "s1"}, {"paths", {"/um.txt", "/", "/tres.txt"}}});
  EXPECT_EQ(error_of(r), "operação recusada na raiz do sistema de arquivos");
  EXPECT_FALSE(std::filesystem::exists(server.root() / "um.txt"));
  EXPECT_TRUE(std::filesystem::exists(server.root() / "tres.txt"));
  auto missing = invoke("sftp_delete", {{"sessionId", "s1"}, {"paths", {"/nada"}}});
  ASSERT_TRUE(failed(missing));
  EXPECT_EQ(missing.error().rfind("FTP: ", 0), 0u) << missing.error();
  // The session is looked up even when there is nothing to delete; with a live session the same
  // empty list succeeds with null.
  EXPECT_EQ(error_of(invoke("sftp_delete", {{"sessionId", "outra"}, {"paths", Json::array()}})),
            "sessão não encontrada ou já encerrada");
  auto none = invoke("sftp_delete", {{"sessionId", "s1"}, {"paths", Json::array()}});
  EXPECT_TRUE(none && none->is_null());
}

TEST_F(FtpOperations, ALinkToAFolderIsDeletedAsALinkAndItsTargetKept) {
  OddFtpd server(OddFtpdOptions().with_modes({"feat500"}));  // LIST shows links as links (MLSD follows them)
  std::filesystem::create_directories(server.root() / "dados" / "sub");
  write_text(server.root() / "dados" / "sub" / "valioso.txt", "não apague");
  std::filesystem::create_directories(server.root() / "pasta");
  std::filesystem::create_directory_symlink(server.root() / "dados", server.root() / "atalho");
  // The walk of /pasta meets this link, which it must delete and not enter: entering would delete
  // valioso.txt through it.
  std::filesystem::create_directory_symlink(server.root() / "dados", server.root() / "pasta" / "atalho-dentro");
  ASSERT_TRUE(succeeded(connect("s1", ftp_connection(server.port()))));
  auto listed = list("s1", "/");
  ASSERT_TRUE(succeeded(listed));
  for (const auto& e : (*listed)["entries"])
    if (e["name"] == "atalho") {
      EXPECT_EQ(e["kind"], "symlink");
      EXPECT_EQ(e["isDir"], false);
    }
  ASSERT_TRUE(succeeded(invoke("sftp_delete", {{"sessionId", "s1"}, {"paths", {"/atalho", "/pasta"}}})));
  // symlink_status looks at the link itself. A plain exists follows it, and would also be false
  // for a link left behind with its target gone.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(server.root() / "atalho")));
  EXPECT_FALSE(std::filesystem::exists(server.root() / "pasta"));
  EXPECT_EQ(read_text_file(server.root() / "dados" / "sub" / "valioso.txt"), "não apague");
}

TEST_F(FtpOperations, HostileListingLinesAreNeitherShownNorWalked) {
  OddFtpd server(OddFtpdOptions().with_modes({"hostile-list"}));
  std::filesystem::create_directories(server.root() / "h");
  write_text(server.root() / "h" / "plain.txt", "x");
  write_text(server.root() / "escape.txt", "fora");
  ASSERT_TRUE(succeeded(connect("s1", ftp_connection(server.port()))));
  auto r = list("s1", "/h");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(listed_names(r), (std::vector<std::string>{"plain.txt"}));
  server.clear_commands();
  ASSERT_TRUE(invoke("sftp_delete", {{"sessionId", "s1"}, {"paths", {"/h"}}})) << server.commands();
  EXPECT_FALSE(std::filesystem::exists(server.root() / "h"));
  EXPECT_TRUE(std::filesystem::exists(server.root() / "escape.txt"));
  // Starts at the walk of /h, which leaves out the listing of its parent. What remains must be one
  // DELE and one RMD, so a DELE for a path outside /h would show here.
  auto dele = without(commands_from(server.commands(), "CWD /h"), {"PASV", "LIST", "CWD"});
  std::erase(dele, "");
  EXPECT_EQ(dele, (std::vector<std::string>{"DELE /h/plain.txt", "RMD /h"})) << server.commands();
}

TEST_F(FtpOperations, LineBreaksAndNulInArgumentsAreNeverSent) {
  OddFtpd server;
  ASSERT_TRUE(succeeded(connect("s1", ftp_connection(server.port()))));
  const std::string refused = "FTP: FTP command must not contain CR, LF or NUL";
  // Sent as it stands, this path would end the MKD line and make the server read DELE /b as a
  // second command.
  EXPECT_EQ(error_of(invoke("sftp_mkdir", {{"sessionId", "s1"}, {"path", "/a\r\nDELE /b"}})), refused);
  EXPECT_EQ(error_of(list("s1", "/x\ny")), refused);
  // The explicit length of 4 keeps the NUL and the c after it; built from the literal alone, the
  // string would end at /b.
  EXPECT_EQ(error_of(invoke("sftp_rename", {{"sessionId", "s1"}, {"from", "/a"}, {"to", std::string("/b\0c", 4)}})), refused);
  EXPECT_EQ(error_of(transfer("sftp_download", {{"sessionId", "s1"}, {"remote", "/r\r"}, {"local", (root_ / "r").string()}})), refused);
  EXPECT_FALSE(std::filesystem::exists(root_ / "r.part"));
  std::string log = server.commands();
  EXPECT_EQ(log.find("MKD"), std::string::npos) << log;
  EXPECT_EQ(log.find("DELE"), std::string::npos) << log;
  EXPECT_EQ(count_in(log, "USER "), 1u);  // a refused argument is no lost connection

  // A user name or password with a line break is refused before the login too.
  auto bad_user = connect("s2", ftp_connection(server.port(), "none", "ana\r\nSITE x"));
  EXPECT_EQ(error_of(bad_user), refused);
  auto bad_password = connect("s3", ftp_connection(server.port(), "none", "ana"), "s3nha\nPORT 1");
  EXPECT_EQ(error_of(bad_password), refused);
  EXPECT_EQ(server.commands().find("SITE"), std::string::npos);
}

TEST_F(FtpOperations, CreateAndRename) {
  OddFtpd server;
  write_text(server.root() / "velho.txt", "v");
  ASSERT_TRUE(succeeded(connect("s1", ftp_connection(server.port()))));
  auto made = invoke("sftp_mkdir", {{"sessionId", "s1"}, {"path", "/ nova"}});
  ASSERT_TRUE(made && made->is_null()) << error_of(made);
  EXPECT_TRUE(std::filesystem::is_directory(server.root() / " nova"));
  auto again = invoke("sftp_mkdir", {{"sessionId", "s1"}, {"path", "/ nova"}});
  EXPECT_EQ(error_of(again).rfind("FTP: ", 0), 0u);

  ASSERT_TRUE(succeeded(invoke("sftp_rename", {{"sessionId", "s1"}, {"from", "/velho.txt"}, {"to", "/ nova/novo.txt"}})));
  EXPECT_EQ(read_text_file(server.root() / " nova" / "novo.txt"), "v");
  auto missing = invoke("sftp_rename", {{"sessionId", "s1"}, {"from", "/nada"}, {"to", "/x"}});
  EXPECT_EQ(error_of(missing).rfind("FTP: ", 0), 0u);
  EXPECT_EQ(server.commands().find("RNTO /x"), std::string::npos);  // RNFR refused: no RNTO
  server.clear_commands();
  // Blanks around the path and repeated slashes still mean the root. The empty log afterwards
  // shows that the refusal sends nothing to the server.
  for (std::string root : {"/", " // "})
    EXPECT_EQ(error_of(invoke("sftp_rename", {{"sessionId", "s1"}, {"from", root}, {"to", "/x"}})),
              "operação recusada na raiz do sistema de arquivos");
  EXPECT_EQ(server.commands(), "");
  EXPECT_EQ(error_of(invoke("sftp_rename", {{"sessionId", "outra"}, {"from", "/"}, {"to", "/x"}})),
            "sessão não encontrada ou já encerrada");
}

TEST_F(FtpOperations, ASlowOperationHoldsOnlyItsOwnSession) {
  // Long enough for the prompt to stay open through the checks below, which allow 5 seconds.
  set_hostkey_prompt_timeout(std::chrono::seconds(60));
  OddFtpd slow(OddFtpdOptions().with_tls().with_idle_close(1.0));
  OddFtpd other;
  ASSERT_TRUE(succeeded(connect("lento", ftp_connection(slow.port(), "explicit"))));
  ASSERT_TRUE(succeeded(connect("outro", ftp_connection(other.port()))));
  // The trusted certificate is forgotten and the idle connection closed: the next operation of
  // "lento" reconnects and waits for the user, holding its connection slot.
  auto hosts = invoke("known_hosts_list");
  ASSERT_TRUE(hosts && hosts->size() == 1);
  ASSERT_TRUE(succeeded(invoke("known_hosts_remove", {{"key", (*hosts)[0]["key"]}})));
  // Set before the reconnect, or the responder thread would accept the new prompt and nothing
  // would hold the session.
  answer_ = Answer::Ignore;
  // Longer than the server's idle limit of 1 second, so the connection is closed by the next
  // operation.
  std::this_thread::sleep_for(std::chrono::milliseconds(1800));
  // Earlier prompts are already counted, so the wait below is for a higher number, not for any
  // prompt at all.
  int prompts_before = prompts_.load();
  auto waiting = std::async(std::launch::async, [&] { return list("lento", "/"); });
  ASSERT_TRUE(eventually([&] { return prompts_.load() > prompts_before; }, std::chrono::seconds(20)));

  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(succeeded(list("outro", "/")));
  auto home = invoke("sftp_home", {{"sessionId", "lento"}});  // the stored home needs no connection
  EXPECT_EQ(home ? home->get<std::string>() : home.error(), "/");
  EXPECT_TRUE(succeeded(invoke("app_info")));
  // A call queued behind "lento" would wait for the prompt, up to 60 seconds, so a limit of 5
  // tells the two apart.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  auto events = sh().events();
  std::string request;
  // Events of earlier prompts are still in this list; the loop runs to its end, so the newest
  // request id is kept.
  for (const auto& e : events)
    if (e.event == "ssh://hostkey") request = e.payload["requestId"];
  // The responder skipped this prompt, so the test answers it and the held listing goes on to
  // succeed.
  ASSERT_TRUE(succeeded(invoke("hostkey_respond", {{"requestId", request}, {"accept", true}})));
  auto r = waiting.get();
  EXPECT_TRUE(r) << error_of(r);
  set_hostkey_prompt_timeout(std::chrono::seconds(120));
}

}  // namespace
