// The FTP client's pieces that need no server: replies, listing lines, entries, paths, the copy loop.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>

#include "files/download.hpp"
#include "files/ftp/control.hpp"
#include "files/ftp/listing.hpp"
#include "files/ftp/reply.hpp"
#include "files/local_file.hpp"
#include "files/progress.hpp"
#include "files/remote_entry.hpp"
#include "files/remote_path.hpp"
#include "tests/fixtures/credentials_fixture.hpp"

using namespace sk;

namespace {

// 2024-06-01 12:00 UTC: "Jan 16 12:00" in a Unix line is then this year's January.
const int64_t kNow = 1717243200;

// Takes the year and month as a person writes them, while std::tm counts years from 1900 and
// months from 0: utc(2002, 1, 16, 0, 0) stores 102 and 0. The expected times below are built here,
// so they don't come from the parser under test.
int64_t utc(int y, int mo, int d, int h, int mi) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  // timegm reads the fields as UTC; mktime would apply the machine's time zone, and the expected
  // values would then differ from one machine to another.
  return int64_t(::timegm(&tm));
}

TEST(FtpReply, SingleAndMultiLineRepliesAndBrokenBytes) {
  struct Case {
    std::string bytes;
    int code;  // 0: more bytes needed, -1: malformed
    std::string text;
    std::string left;
  };
  const Case cases[] = {
      {"220 Pronto.\r\n", 220, "Pronto.", ""},
      {"220 Pronto.\n", 220, "Pronto.", ""},
      {"200\r\n", 200, "", ""},
      {"211-Features:\r\n MLST type*;size*;\r\n UTF8\r\n211 End\r\n", 211, "Features:\n MLST type*;size*;\n UTF8\nEnd", ""},
      // A line that only looks like the end (another code, or no space) does not end the reply.
      {"257-a\r\n250 b\r\n257-c\r\n257 d\r\n", 257, "a\n250 b\n257-c\nd", ""},
      {"226 Done.\r\n221 Bye.\r\n", 226, "Done.", "221 Bye.\r\n"},
      {"220 Pron", 0, "", ""},
      {"211-Features:\r\n UTF8\r\n", 0, "", ""},
      {"hello\r\n", -1, "", ""},
      {"22 short\r\n", -1, "", ""},
      {"620 no such class\r\n", -1, "", ""},
      {"220xPronto\r\n", -1, "", ""},
  };
  // take_reply has three outcomes, tested in this order: an error for malformed bytes, a success
  // holding an empty optional while the reply is incomplete, and a success holding a reply. Each
  // must be ruled out before the next dereference.
  for (const auto& c : cases) {
    // The parser takes a finished reply out of the buffer it is given, so each row works on a copy
    // and keeps its own bytes for the failure text.
    std::string buf = c.bytes;
    auto r = take_reply(buf);
    if (c.code == -1) {
      ASSERT_FALSE(r) << c.bytes;
      EXPECT_EQ(r.error().kind, FtpFailure::Kind::MalformedReply);
      continue;
    }
    ASSERT_TRUE(r) << c.bytes;
    if (c.code == 0) {
      EXPECT_FALSE(*r) << c.bytes;
      continue;
    }
    ASSERT_TRUE(*r) << c.bytes;
    EXPECT_EQ((*r)->code, c.code);
    EXPECT_EQ((*r)->text, c.text);
    // Only the first reply is consumed. With "226 Done.\r\n221 Bye.\r\n" the 221 line must still
    // be there for the next call, as two replies can arrive in one read.
    EXPECT_EQ(buf, c.left);
  }
}

// Being lost depends on the reply code as well as on the kind of error: an unexpected 421 counts
// as a lost connection, an unexpected 550 does not. Malformed replies count as lost too, while
// TLS, address, argument and disk errors leave the connection usable.
TEST(FtpReply, ErrorKindsTellALostConnectionAndShowTheirTexts) {
  // The 500 reply's text is only blanks, so its display falls back to a general message with the
  // name of the failure kind; the 550 shows the server's own text.
  FtpReply r421{421, "Timeout."}, r550{550, "No such file."}, r500{500, "   "};
  EXPECT_TRUE(ftp_connection_lost(ftp_unexpected(r421)));
  EXPECT_FALSE(ftp_connection_lost(ftp_unexpected(r550)));
  EXPECT_TRUE(ftp_connection_lost(ftp_connection_error("Broken pipe")));
  EXPECT_TRUE(ftp_connection_lost(ftp_malformed("invalid reply")));
  EXPECT_FALSE(ftp_connection_lost(ftp_tls_error("bad certificate")));
  EXPECT_FALSE(ftp_connection_lost(ftp_invalid_address("invalid PASV reply")));
  EXPECT_FALSE(ftp_connection_lost(ftp_invalid_argument("x")));
  EXPECT_FALSE(ftp_connection_lost(AppError::io("disk full")));
  EXPECT_EQ(ftp_unexpected(r550).display(), "FTP: No such file.");
  EXPECT_EQ(ftp_unexpected(r500).display(), "FTP: resposta inesperada do servidor (BadCommand)");
  EXPECT_EQ(ftp_unexpected(r550).ftp_failure().code, 550);
  EXPECT_EQ(ftp_connection_error("Broken pipe").display(), "FTP: falha na conexão: Broken pipe");
  EXPECT_EQ(ftp_tls_error(kOtherCertificateText).display(), "FTP: falha no TLS: o canal de dados apresentou outro certificado");
}

// In the doubled form a pair of quotes stands for one and a lone quote closes the path: in "/u/"""
// the first two of the three closing quotes give the name's quote and the third ends it.
TEST(FtpReply, TheQuotedPathOfAPwdReply) {
  struct Case {
    std::string text;  // the reply's text, after "257 "
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"\"/\" is the current directory", "/"},
      {"\"/home/ana\"", "/home/ana"},
      {"\"/home/ana\" is current.\nmore text", "/home/ana"},
      // The standard's form: doubled quotes inside, and the text after the path may quote too.
      {"\"/u/aspas \"\"duplas\"\"\" is the current directory", "/u/aspas \"duplas\""},
      {"\"/u/\"\"\" is \"current\"", "/u/\""},
      {"\"/u/\"\"x\" \"dir\" is \"here\"", "/u/\"x"},
      {"\"\" is nothing", ""},
      // Quotes left as they are (pure-ftpd): up to the last quote that white space or the end follows.
      {"\"/aspas \"duplas\"\" is your current location", "/aspas \"duplas\""},
      {"\"/a\"b\" is your current location", "/a\"b"},
      {"\"/a\"b\"", "/a\"b"},
      {"\"/a\"b\".", "/a\"b"},
      // No quoted path.
      {"is the current directory.", std::nullopt},
      {"\"/home/ana is the current directory", std::nullopt},
  };
  // Optionals are compared, so a quoted but empty path (an empty string) stays distinct from a
  // reply with no quoted path (nullopt).
  for (const auto& c : cases) EXPECT_EQ(quoted_path(c.text), c.path) << c.text;
}

TEST(FtpCommandText, CarriageReturnLineFeedAndNulAreRefused) {
  EXPECT_TRUE(check_command_text("CWD /home/ana/relatório 2024"));
  // The last string is given its length of 8, since building it from the literal alone would stop
  // at the NUL and leave a harmless "PASS x". The first shows why line ends matter: its CR LF
  // would make a second command, DELE.
  for (std::string bad : {std::string("CWD /a\r\nDELE /b"), std::string("CWD /a\n"), std::string("CWD /a\r"),
                          std::string("PASS x\0y", 8)}) {
    auto r = check_command_text(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().ftp_failure().kind, FtpFailure::Kind::InvalidArgument);
    EXPECT_FALSE(ftp_connection_lost(r.error()));
  }
}

// Each row goes through its line parser and then through ftp_entries_from_lines, which must agree
// on whether the line names an item. Fields of a row with parsed false are never looked at.
TEST(FtpListing, UnixDosAndMlsdLines) {
  struct Case {
    bool mlsd;
    std::string line;
    bool parsed;
    std::string name, kind;
    uint64_t size;
    std::optional<int64_t> modified;
    std::optional<std::string> permissions;
  };
  const Case cases[] = {
      {false, "drwxr-xr-x    2 ana      users        4096 Jan 16  2002 docs", true, "docs", "dir", 4096,
       utc(2002, 1, 16, 0, 0), "drwxr-xr-x"},
      {false, "-rw-r--r--    1 0        0            1234 Jan 16 12:00 nota final.txt", true, "nota final.txt", "file", 1234,
       utc(2024, 1, 16, 12, 0), "-rw-r--r--"},
      // A time without a year that would lie in the future is last year's.
      {false, "-rw-r--r--    1 0        0               5 Dec 24 08:30 natal.txt", true, "natal.txt", "file", 5,
       utc(2023, 12, 24, 8, 30), "-rw-r--r--"},
      {false, "lrwxrwxrwx    1 ana      users          11 Mar  3  2021 atalho -> /srv/dados", true, "atalho", "symlink", 11,
       utc(2021, 3, 3, 0, 0), "lrwxrwxrwx"},
      // " -> " is the link's target only on a link's line: a plain file may carry it in its name.
      {false, "-rw-r--r--    1 ana      users           3 Mar  3  2021 a -> b", true, "a -> b", "file", 3,
       utc(2021, 3, 3, 0, 0), "-rw-r--r--"},
      {false, "-rw-r--r--    1 ana                    3 Mar  3  2021 sem-grupo", true, "sem-grupo", "file", 3,
       utc(2021, 3, 3, 0, 0), "-rw-r--r--"},
      {false, "-rw-r--r--    1 ana users 0 Jan  1  1970 epoca", true, "epoca", "file", 0, std::nullopt, "-rw-r--r--"},
      {false, "01-16-02  11:14AM       <DIR>          epsgroup", true, "epsgroup", "dir", 0, utc(2002, 1, 16, 11, 14),
       std::nullopt},
      {false, "01-16-2002  03:05PM                 1234 relatorio anual.pdf", true, "relatorio anual.pdf", "file", 1234,
       utc(2002, 1, 16, 15, 5), std::nullopt},
      {false, "total 12", false, "", "", 0, std::nullopt, std::nullopt},
      {false, "-rw-r--r--    1 ana users 3 Jan 16 2002", false, "", "", 0, std::nullopt, std::nullopt},
      {false, "qualquer coisa", false, "", "", 0, std::nullopt, std::nullopt},
      {true, "type=file;size=2048;modify=20240115103000.123;perm=r; relatório.txt", true, "relatório.txt", "file", 2048,
       utc(2024, 1, 15, 10, 30), std::nullopt},
      {true, "Type=dir;Modify=20240115103000; fotos", true, "fotos", "dir", 0, utc(2024, 1, 15, 10, 30), std::nullopt},
      {true, "type=OS.unix=slink:/srv;size=4; atalho", true, "atalho", "symlink", 4, std::nullopt, std::nullopt},
      {true, "type=cdir;modify=20240115103000; /home/ana", false, "", "", 0, std::nullopt, std::nullopt},
      {true, "type=pdir; ..", false, "", "", 0, std::nullopt, std::nullopt},
      {true, "sem-fatos", false, "", "", 0, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Only a Unix or DOS line needs the clock, to choose a year when the line gives none: seen
    // from June 2024, Jan 16 is in 2024 but Dec 24 in 2023. An MLSD line carries its full date.
    auto item = c.mlsd ? parse_mlsx_line(c.line) : parse_list_line(c.line, kNow);
    ASSERT_EQ(bool(item), c.parsed) << c.line;
    if (!item) continue;
    // No clock is passed here, so the year given to a line without one is not tied to kNow. That
    // is why the expected time is compared with the parsed item and not with the entry.
    auto entries = ftp_entries_from_lines({c.line}, c.mlsd, "/home/ana");
    ASSERT_EQ(entries.size(), 1u) << c.line;
    const auto& e = entries[0];
    EXPECT_EQ(e.name, c.name) << c.line;
    EXPECT_EQ(e.path, "/home/ana/" + c.name) << c.line;
    EXPECT_EQ(e.kind, c.kind) << c.line;
    EXPECT_EQ(e.is_dir, c.kind == "dir") << c.line;
    EXPECT_EQ(e.size, c.size) << c.line;
    // The time as parsed against kNow; an entry shows only times after 1970-01-01 00:00:00.
    auto shown = item->modified && *item->modified >= 1 ? item->modified : std::nullopt;
    // The "epoca" line parses to second 0, which is below 1, so it counts as having no time, just
    // like a line that states none.
    EXPECT_EQ(shown, c.modified) << c.line;
    if (!c.modified) {
      EXPECT_EQ(e.modified, std::nullopt) << c.line;
    }
    EXPECT_EQ(e.permissions, c.permissions) << c.line;
  }
}

TEST(FtpListing, ServerNamesThatCannotBeItemsOfTheFolderAreLeftOut) {
  // Names that are dots or hold a slash, NUL or carriage return are dropped, since joined to the
  // folder they could point outside it or break a command. The link is judged by its name "..",
  // after its target is cut off.
  std::vector<std::string> lines = {
      "drwxr-xr-x 2 a b 0 Jan 16  2002 .",
      "drwxr-xr-x 2 a b 0 Jan 16  2002 ..",
      "-rw-r--r-- 1 a b 5 Jan 16  2002 ../../etc/passwd",
      "-rw-r--r-- 1 a b 5 Jan 16  2002 sub/file",
      "-rw-r--r-- 1 a b 5 Jan 16  2002 back\\slash",
      std::string("-rw-r--r-- 1 a b 5 Jan 16  2002 nul\0name", 37),
      "-rw-r--r-- 1 a b 5 Jan 16  2002 cr\rname",
      "lrwxrwxrwx 1 a b 5 Jan 16  2002 .. -> /",
      "-rw-r--r-- 1 a b 5 Jan 16  2002 ok.txt",
  };
  // The views point into the strings of `lines`, which must therefore outlive the call and stay
  // unchanged during it.
  auto entries = ftp_entries_from_lines(std::vector<std::string_view>(lines.begin(), lines.end()), false, "/");
  ASSERT_EQ(entries.size(), 2u);
  // A backslash is an ordinary character of a Unix name.
  EXPECT_EQ(entries[0].path, "/back\\slash");
  EXPECT_EQ(entries[1].path, "/ok.txt");
  // Both line endings are accepted, the blank line between b and c yields nothing, and the last
  // line counts although no line end follows it.
  EXPECT_EQ(split_listing_lines("a\r\nb\n\r\nc"), (std::vector<std::string_view>{"a", "b", "c"}));
}

TEST(FtpListing, UnixPermissionRule) {
  // The result is the first ten characters, the type and three groups of three; the "+" that marks
  // an access list is the eleventh and is cut off.
  EXPECT_EQ(unix_permissions("drwxr-sr-t+ 2 a b"), "drwxr-sr-t");
  // A capital S or T is a special bit set without the execute bit beneath it, and is accepted as
  // the small letters are.
  EXPECT_EQ(unix_permissions("srwSrwSrwT x"), "srwSrwSrwT");
  // Here the first character is no known file type; the next lines fail on an unknown permission
  // letter, on too few characters, and on text that is no mode at all.
  EXPECT_EQ(unix_permissions("xrwxrwxrwx"), std::nullopt);
  EXPECT_EQ(unix_permissions("-rwxrwxrwq"), std::nullopt);
  EXPECT_EQ(unix_permissions("-rwxrwx"), std::nullopt);
  EXPECT_EQ(unix_permissions("type=file; x"), std::nullopt);
}

// Path, size, time and permissions keep their defaults, which the JSON check below shows as an
// empty string, 0 and two nulls.
RemoteEntry entry(std::string name, bool dir) {
  RemoteEntry e;
  e.name = std::move(name);
  e.is_dir = dir;
  e.kind = dir ? "dir" : "file";
  return e;
}

std::vector<std::string> names(const std::vector<RemoteEntry>& es) {
  std::vector<std::string> out;
  for (const auto& e : es) out.push_back(e.name);
  return out;
}

// Lower-casing puts "a" before "B". "Readme" and "README" become equal and keep the order they
// came in, so the sort has to be stable. "Ábaco" follows "zeta" because its first UTF-8 byte is
// above that of z.
TEST(RemoteEntries, FoldersFirstThenLowerCasedNamesAndServerOrderForTies) {
  std::vector<RemoteEntry> es = {entry("B", false), entry("zeta", true), entry("a", false), entry("Readme", false),
                                 entry("C", false), entry("README", false), entry("Ábaco", true), entry(".", true),
                                 entry("..", true)};
  // Removed before the sort, as both are folders and would otherwise stand at the head of the
  // list.
  drop_dot_entries(es);
  sort_entries(es);
  EXPECT_EQ(names(es), (std::vector<std::string>{"zeta", "Ábaco", "a", "B", "C", "Readme", "README"}));
  Json j = remote_entry_json(entry("x", false));
  EXPECT_EQ(j.dump(), R"({"name":"x","path":"","kind":"file","isDir":false,"size":0,"modified":null,"permissions":null})");
}

TEST(RemoteEntries, AListingIsWrittenAsTheCompactTextOfItsTree) {
  // Names that JSON escapes or replaces, times and permissions present and absent, an empty listing.
  std::vector<RemoteEntry> es = {entry("aspas \" e \\ barra", false), entry("linha\nnova\ttab\x01", true),
                                 entry("inv\xff\xfeálido ✓", false), entry("", false)};
  es[0].modified = 0;
  // The largest 64-bit unsigned value: written through a signed integer or a double it would come
  // out as another number.
  es[0].size = 18446744073709551615u;
  es[1].permissions = "drwxr-xr-x";
  es[1].modified = 1700000000;
  es[2].kind = "symlink";
  // Joined once the names are set, so the paths carry the same quotes, control characters and
  // invalid bytes, and escaping is tested in both fields.
  for (auto& e : es) e.path = join_remote_path("/pasta \"x\"", e.name);
  for (const RemoteListing& l : {RemoteListing{"/pasta \"x\"", es}, RemoteListing{"/", {}}}) {
    Json entries = Json::array();
    for (const auto& e : l.entries) entries.push_back(remote_entry_json(e));
    // The expected text comes from building the whole JSON tree and dumping it;
    // remote_listing_text must match it byte for byte, key order and replaced bytes included.
    const std::string tree = json::dump_compact(Json{{"path", l.path}, {"entries", entries}});
    auto text = remote_listing_text(l);
    EXPECT_EQ(std::string(text.begin(), text.end()), tree);
  }
}

TEST(RemotePaths, JoinLocalNameAndRootRefusal) {
  const std::pair<std::string, std::string> joins[] = {{"/home/ana", "/home/ana/nota.txt"}, {"/home/ana/", "/home/ana/nota.txt"},
                                                       {"/", "/nota.txt"}, {"", "/nota.txt"}, {"pub", "pub/nota.txt"},
                                                       {"pub\\", "pub\\/nota.txt"}};
  // A slash is added unless the folder already ends in one, and an empty folder gives a path from
  // the root. A backslash is no separator on the remote side, so "pub\\" still gets its slash.
  for (const auto& [dir, want] : joins) EXPECT_EQ(join_remote_path(dir, "nota.txt"), want) << dir;

  const std::pair<std::string, std::string> locals[] = {
      {"C:\\Users\\ana\\relatorio.pdf", "relatorio.pdf"}, {"C:/Users/ana/relatorio.pdf", "relatorio.pdf"},
      {"relatorio.pdf", "relatorio.pdf"}, {"C:\\Users\\ana\\fotos\\", "fotos"}, {"C:\\Users\\ana\\fotos\\.", "fotos"},
      {"/home/ana/nota.txt", "nota.txt"}, {"", ""}, {"C:", ""}, {"C:\\", ""}, {"\\\\servidor\\pasta", ""}, {".", ""},
      {"C:\\dados\\..", ""}};
  // An empty expected name means refusal. Local paths split at both kinds of slash, and a trailing
  // separator or "." is skipped, so "fotos\\." gives "fotos". A bare drive, a network share and a
  // final ".." have no name to give.
  for (const auto& [path, want] : locals) {
    auto r = local_file_name(path);
    if (want.empty()) {
      ASSERT_FALSE(r) << path;
      EXPECT_EQ(r.error().display(), "nome de arquivo local inválido");
    } else {
      EXPECT_EQ(r.value_or("<error>"), want) << path;
    }
  }

  // Surrounding white space is ignored and any run of slashes counts as the root, as does an empty
  // path, so " / " and "////" are both refused.
  for (std::string root : {"", "   ", "/", "////", " / ", "\t/\n"}) {
    auto r = refuse_root_path(root);
    ASSERT_FALSE(r) << root;
    EXPECT_EQ(r.error().display(), "operação recusada na raiz do sistema de arquivos");
  }
  for (std::string ok : {"/home/ana", "docs", "\\", ".", "/."}) EXPECT_TRUE(refuse_root_path(ok)) << ok;
}

// A source of `size` bytes in chunks of `chunk`; a destination that fails after `fail_after` writes.
struct FakeSource {
  uint64_t left;
  size_t chunk;
  Task<Result<size_t>> read(std::span<uint8_t> buf) {
    // The smallest of what is left, the chunk and the room offered; 0 once the source is used up,
    // which tells the loop to stop. The buffer itself is not filled, as these tests look only at
    // counts. The explicit type lets uint64_t and size_t mix.
    size_t n = size_t(std::min<uint64_t>({left, chunk, buf.size()}));
    left -= n;
    co_return n;
  }
};
struct FakeDest {
  int fail_after = -1;
  int writes = 0;
  uint64_t bytes = 0;
  Task<Status> write(std::span<const uint8_t> d) {
    // Tested before counting, so with fail_after 3 three writes succeed, the fourth fails and
    // `writes` stays at 3. A negative value never fails.
    if (fail_after >= 0 && writes >= fail_after) co_return fail(AppError::io("No space left on device (os error 28)"));
    ++writes;
    bytes += d.size();
    co_return Status{};
  }
  Task<Status> flush() { co_return Status{}; }
};

class ListChannel final : public PageChannel {
 public:
  void send(const Json& m) override {
    // The lock guards against sends from a worker thread. The tests read `messages` without it,
    // but only after the task's get() has returned.
    std::lock_guard lk(mutex);
    messages.push_back(m.dump());
  }
  void send_bytes(std::vector<uint8_t>) override {}
  std::mutex mutex;
  std::vector<std::string> messages;
};

// The task keeps these pointers across its suspensions, so the caller's objects must live until it
// has finished.
Task<Result<uint64_t>> run_copy(FakeSource* s, FakeDest* d, uint64_t total, PageChannel* ch) {
  auto r = co_await copy_with_progress(*s, *d, total, *ch);
  co_return r;
}

// The announced total is only a forecast: when 2000 bytes arrive against 1000, the last message
// raises the total to 2000, while a short copy of 500 keeps 1000. A failed copy sends no closing
// message.
TEST(CopyWithProgress, FirstAndLastMessagesAndFailures) {
  struct Case {
    uint64_t size, total;
    int fail_after;
    std::vector<std::string> messages;  // a fast copy: first and last only
    bool ok;
  };
  const Case cases[] = {
      {0, 0, -1, {R"({"done":0,"total":0})", R"({"done":0,"total":0})"}, true},
      {2000, 1000, -1, {R"({"done":0,"total":1000})", R"({"done":2000,"total":2000})"}, true},
      {500, 1000, -1, {R"({"done":0,"total":1000})", R"({"done":500,"total":1000})"}, true},
      {1048576, 1048576, 3, {R"({"done":0,"total":1048576})"}, false},
  };
  for (const auto& c : cases) {
    FakeSource src{c.size, kTransferChunk};
    // Sets only the first member, the limit; the counters start at zero for each row.
    FakeDest dst{c.fail_after};
    ListChannel ch;
    // get() blocks until the copy ends, which keeps the locals it points to alive and makes it
    // sound to read their counters afterwards.
    auto r = sk::testing::start_task(run_copy(&src, &dst, c.total, &ch)).get();
    EXPECT_EQ(bool(r), c.ok);
    if (r) {
      EXPECT_EQ(*r, c.size);
    } else {
      EXPECT_EQ(r.error().display(), "Erro de E/S: No space left on device (os error 28)");
    }
    EXPECT_EQ(ch.messages, c.messages) << c.size;
    if (c.fail_after > 0) {
      // Shows that the loop made no further successful write after the error; the row needs a
      // source that takes more than three chunks.
      EXPECT_EQ(dst.writes, c.fail_after);
    }
  }
}

// A local file copied into another by the copy loop, both handing their buffers over.
Task<Result<uint64_t>> copy_local_file(std::string from, std::string to, size_t chunk, PageChannel* ch) {
  auto reader = co_await LocalFileReader::open(from);
  if (!reader) co_return fail(reader.error());
  auto writer = co_await LocalFileWriter::create(to, to);
  if (!writer) co_return fail(writer.error());
  auto copied = co_await copy_with_progress(**reader, **writer, (*reader)->size(), *ch, chunk);
  // Awaited whether or not the copy succeeded, before the writer is destroyed and the result
  // handed back, so the caller can open the file next.
  co_await (*writer)->settle();
  co_return copied;
}

TEST(CopyWithProgress, LocalFilesHandTheirBuffersOverInOrder) {
  const size_t chunk = 4096;
  const sk::testing::TempDir dir("local-copy");
  std::mt19937 rng(9);
  // Sizes around the block boundary: empty, one byte, one short of a block, exactly one, one over,
  // and 28685 bytes, which is seven blocks and a tail of 13.
  for (size_t size : {size_t(0), size_t(1), chunk - 1, chunk, chunk + 1, 7 * chunk + 13}) {
    SCOPED_TRACE(size);
    std::string bytes(size, '\0');
    // The generator has a fixed seed, so a failure repeats with the same bytes; random content
    // makes swapped or repeated blocks show up.
    for (auto& c : bytes) c = char(rng());
    const auto from = dir / ("de-" + std::to_string(size)), to = dir / ("para-" + std::to_string(size));
    // The stream is a temporary, destroyed at the end of this statement, so the data is flushed
    // and the file closed before the copy opens it.
    std::ofstream(from, std::ios::binary) << bytes;
    ListChannel ch;
    auto r = sk::testing::start_task(copy_local_file(from.string(), to.string(), chunk, &ch)).get();
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, size);
    std::ifstream in(to, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being read as a function
    // declaration.
    const std::string copied((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(copied == bytes);  // every block once, in its place
    ASSERT_FALSE(ch.messages.empty());
    // Doubled braces are literal ones in fmt, and {0} puts the size in twice: for 4097 the message
    // is {"done":4097,"total":4097}.
    EXPECT_EQ(ch.messages.back(), fmt::format(R"({{"done":{0},"total":{0}}})", size));
  }
}

}  // namespace
