// Local console sessions against a fake wsl.exe put first on PATH.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "lib/base64.hpp"
#include "pty/local_session.hpp"
#include "port/pty.hpp"
#include "support/headless/headless_shell.hpp"
#include "state/app_state.hpp"
#include "tests/fixtures/memory_scan.hpp"
#include "tests/fixtures/net.hpp"
#include "tests/support/build_kind.hpp"
#include "tests/support/command_checks.hpp"
#include "tests/support/drawing_page.hpp"
#include "fake_wsl.hpp"

using namespace sk;
using namespace std::chrono_literals;

namespace {

// A null argument leaves the wsl key out altogether, which is not the same input as an empty wsl
// object.
Json wsl_connection(const Json& wsl = nullptr) {
  Json c = {{"id", "c1"}, {"protocol", "wsl"}};
  if (!wsl.is_null()) c["wsl"] = wsl;
  return c;
}

// Sessions are opened through the local_open command, as the page does it, and then driven through
// the registry entry. What a session sends back is read from the recording channel whose number
// was passed to open().
class LocalSession : public FakeWslTest {
 protected:
  LocalSession() : FakeWslTest("local") {}

  // Opens a session of the fake, which behaves as its distribution name says.
  CmdResult open(const std::string& id, uint32_t channel, const std::string& mode, uint32_t cols = 80,
                 uint32_t rows = 24, Json wsl = Json::object()) {
    // The mode takes the place of any distribution name in wsl. The arguments begin with -d and
    // the name, so the fake script finds the mode in its second argument.
    wsl["distro"] = mode;
    Json args = {{"sessionId", id}, {"connection", wsl_connection(wsl)}, {"cols", cols}, {"rows", rows}};
    return shell_->invoke("local_open", {{"args", args}, {"onEvent", {{"__channel", channel}}}});
  }

  std::shared_ptr<RecordingChannel> chan(uint32_t k) { return shell_->channel(k); }

  // Queues a message through the session's registry entry, as the input commands do.
  bool send(const std::string& id, SessionMsg m) {
    // False means either that no session holds this id now or that its entry did not take the
    // message. The entry is held by the local pointer while sending.
    auto entry = app_state().terminal_sessions.find(id);
    return entry && entry->send(std::move(m));
  }
  bool type(const std::string& id, std::string_view text) {
    // The kind is left at its default, which stands for typed data; only resize and close set one.
    SessionMsg m;
    m.data.assign(text.begin(), text.end());
    return send(id, std::move(m));
  }
  bool resize(const std::string& id, uint32_t cols, uint32_t rows) {
    SessionMsg m;
    m.kind = SessionMsg::Kind::Resize;
    m.cols = cols;
    m.rows = rows;
    return send(id, std::move(m));
  }
  // Inside the fixture's tests this name hides the system call, so descriptors there have to be
  // closed with ::close.
  bool close(const std::string& id) {
    SessionMsg m;
    m.kind = SessionMsg::Kind::Close;
    return send(id, std::move(m));
  }
  // Counts the whole registry of the application state, not one id. TearDown resets that state, so
  // a test starts from 0.
  size_t entries() {
    return app_state().terminal_sessions.size();
  }
};

bool is_closed(const Json& m) { return m.value("type", "") == "closed"; }

// The output so far, and whether "closed" came.
std::string output_of(const std::vector<Json>& msgs) {
  std::string out;
  for (const auto& m : msgs)
    if (m.value("type", "") == "data") {
      // Each message is a base64 text of its own and is decoded alone before joining. One that
      // does not decode adds nothing, and shows up as missing output in the comparisons.
      auto bytes = base64_decode(m["data"].get<std::string>());
      if (bytes) out.append(bytes->begin(), bytes->end());
    }
  return out;
}

bool wait_output(const RecordingChannel& ch, std::string_view needle) {
  // The whole output is joined again at each check, so a needle split over two messages is still
  // found. Text that came earlier counts too: a caller must wait for something not printed before.
  return ch.wait_for([&](const std::vector<Json>& msgs) { return output_of(msgs).find(needle) != std::string::npos; });
}

// Waits for "closed" and checks it is the last message; returns it.
Json wait_closed(const RecordingChannel& ch) {
  EXPECT_TRUE(ch.wait_for([](const std::vector<Json>& msgs) {
    for (const auto& m : msgs)
      if (is_closed(m)) return true;
    return false;
  }));
  // Read again after the wait, so messages that followed "closed" are included. The last one is
  // returned whatever its type: if data came after the end, the caller's check of the code or of
  // the whole text fails.
  auto msgs = ch.messages();
  size_t closed = 0;
  for (const auto& m : msgs) closed += is_closed(m);
  EXPECT_EQ(closed, 1u);
  return msgs.empty() ? Json() : msgs.back();
}

}  // namespace

TEST(WslArguments, Table) {
  struct Case {
    std::optional<WslConfig> cfg;
    std::vector<std::string> args;
  };
  // Values are trimmed, Unicode spaces included, and blank ones are dropped with their flag.
  // Spaces inside stay: " /home/a b/c " gives the single argument "/home/a b/c". Without a start
  // folder, --cd still comes, with the home folder.
  const Case cases[] = {
      {std::nullopt, {"--cd", "~"}},
      {WslConfig{}, {"--cd", "~"}},
      {WslConfig{"  Ubuntu-22.04 ", std::string(""), std::nullopt}, {"-d", "Ubuntu-22.04", "--cd", "~"}},
      {WslConfig{" \t ", std::string("   "), std::string("  ")}, {"--cd", "~"}},
      {WslConfig{"Debian", std::string(" root "), std::string(" /home/a b/c ")},
       {"-d", "Debian", "-u", "root", "--cd", "/home/a b/c"}},
      {WslConfig{"\u3000Arch\u00a0", std::nullopt, std::string("~/src")}, {"-d", "Arch", "--cd", "~/src"}},
      {WslConfig{"", std::string("dev"), std::nullopt}, {"-u", "dev", "--cd", "~"}},
  };
  for (const auto& c : cases) EXPECT_EQ(wsl_arguments(c.cfg), c.args);
}

TEST_F(LocalSession, PassesArgumentVectorAndTerm) {
  ::setenv("TERM", "dumb", 1);
  // If a shell ever read the start folder as a command line, the semicolon would split it and the
  // substitution would create a file. It has to reach the program as one argument.
  Json wsl = {{"user", " alice "}, {"startDir", " /tmp/a b;$(touch pwned) "}};
  ASSERT_TRUE(open("s1", 1, " args ", 80, 24, wsl));
  auto closed = wait_closed(*chan(1));
  EXPECT_EQ(closed.dump(), R"({"type":"closed","reason":null,"code":0})");
  // The script prints plain line feeds; the terminal turns each into a carriage return and a line
  // feed. TERM differs from the value set in this process above, so the session sets its own.
  EXPECT_EQ(output_of(chan(1)->messages()),
            "[-d]\r\n[args]\r\n[-u]\r\n[alice]\r\n[--cd]\r\n[/tmp/a b;$(touch pwned)]\r\nTERM=xterm-256color\r\n");
  EXPECT_FALSE(std::filesystem::exists("pwned"));
  EXPECT_EQ(entries(), 0u);
}

TEST_F(LocalSession, SizeIsClampedAtStartAndOnResize) {
  struct Case {
    uint32_t cols, rows;
    const char* size;  // as stty prints it: rows, then columns
  };
  // Columns and rows are each held to 1..65535: 0x0 becomes 1x1, and 70000 columns become 65535
  // while the 30 rows stay.
  const Case cases[] = {{0, 0, "1 1"}, {80, 24, "24 80"}, {70000, 30, "30 65535"}, {4294967295u, 65535, "65535 65535"}};
  uint32_t k = 1;
  for (const auto& c : cases) {
    ASSERT_TRUE(open("size" + std::to_string(k), k, "size", c.cols, c.rows));
    wait_closed(*chan(k));
    EXPECT_EQ(output_of(chan(k)->messages()), std::string(c.size) + "\r\n") << c.cols << "x" << c.rows;
    ++k;
  }

  // This mode prints its size, then waits for a line before printing it again, twice. The newline
  // is queued after the resize, so the new size is printed only if the session handles its
  // messages in order.
  ASSERT_TRUE(open("r", 10, "resize", 100, 40));
  ASSERT_TRUE(wait_output(*chan(10), "S=40 100"));
  ASSERT_TRUE(resize("r", 0, 0));
  ASSERT_TRUE(type("r", "\n"));
  ASSERT_TRUE(wait_output(*chan(10), "S=1 1"));
  ASSERT_TRUE(resize("r", 70000, 100000));
  ASSERT_TRUE(type("r", "\n"));
  ASSERT_TRUE(wait_output(*chan(10), "S=65535 65535"));
  // The second newline lets the script run to its end, so this is its own exit code and not that
  // of a close.
  EXPECT_EQ(wait_closed(*chan(10))["code"], 0);
}

TEST_F(LocalSession, BurstArrivesInOrderInPiecesOfAtMost16K) {
  ASSERT_TRUE(open("b", 1, "burst"));
  auto closed = wait_closed(*chan(1));
  EXPECT_EQ(closed["code"], 0);
  std::string expected;
  // The numbers 1 to 200000 with their line ends make 1,488,895 bytes, so at 16384 bytes a piece
  // at least 91 messages are needed.
  for (int i = 1; i <= 200000; ++i) expected += std::to_string(i) + "\r\n";
  auto msgs = chan(1)->messages();
  EXPECT_EQ(output_of(msgs), expected);
  for (const auto& m : msgs) {
    if (is_closed(m)) continue;
    // The key order is part of the message format: the type comes first, before the data.
    ASSERT_EQ(m.begin().key(), "type");
    auto bytes = base64_decode(m["data"].get<std::string>());
    ASSERT_TRUE(bytes);
    EXPECT_LE(bytes->size(), 16384u);
    EXPECT_GT(bytes->size(), 0u);
  }
}

// A page that reports what it has drawn paces the console: once it stops reporting, no more than the
// high mark (the least: no drawing rate is seen) and one read is sent past what it drew, and the program waits on the full terminal;
// reported again, the output arrives whole and in order, the exit code after it. A close ends a
// console held back so.
TEST_F(LocalSession, OutputIsPacedByWhatThePageReportsDrawn) {
  // The first round lets the page catch up and the output finish; the second closes the session
  // while the program is still held back. Each has its own id and channel, so their messages do
  // not mix.
  for (bool closing : {false, true}) {
    const uint32_t k = closing ? 2 : 1;
    const std::string id = closing ? "closed-paced" : "paced";
    ASSERT_TRUE(open(id, k, "flood"));
    ASSERT_TRUE(wait_output(*chan(k), "READY\r\n"));
    sk::testing::DrawingPage page(*shell_, id, chan(k));
    // The report has to come before the newline that starts the flood; output sent before the
    // first report would not be paced.
    page.report();  // pacing starts
    ASSERT_TRUE(type(id, "\n"));
    size_t got = page.receive_until_quiet(500ms, 30s);
    // The difference is what was sent but not yet reported drawn. It may miss the mark by less
    // than one read of 16384 bytes below and by at most one above. The flood is about 2.3 MB in
    // all, and the session has not closed, so the stop is the pacing and not the end of the
    // output.
    EXPECT_GT(got - page.reported(), OutputPacing::kHighMarkMin - 16384);
    EXPECT_LE(got - page.reported(), OutputPacing::kHighMarkMin + 16384);
    EXPECT_FALSE(page.closed());
    if (closing) {
      ASSERT_TRUE(close(id));
      // The close has to get through although the program is blocked writing and the page reports
      // nothing more.
      EXPECT_EQ(wait_closed(*chan(k))["code"], 1);
      continue;
    }
    // The predicate never holds, so no piece of text ends the drawing early.
    page.draw_until([](const std::string&) { return false; }, std::chrono::seconds(60));
    std::string expected = "READY\r\n";
    for (int i = 1; i <= 300000; ++i) expected += std::to_string(i) + "\r\n";
    expected += "FIM\r\n";
    // Compared as a plain condition so that a failure prints the two sizes instead of megabytes of
    // text.
    EXPECT_TRUE(page.text() == expected) << page.text().size() << " bytes of " << expected.size();
    EXPECT_EQ(wait_closed(*chan(k))["code"], 0);
  }
  EXPECT_EQ(entries(), 0u);
}

TEST_F(LocalSession, ExitCodeAfterLastOutput) {
  // The program exits right after its last write, so its end and its output race to the session.
  // Ten rounds give a wrong order more chances to show.
  for (uint32_t k = 1; k <= 10; ++k) {
    ASSERT_TRUE(open("e" + std::to_string(k), k, "exit3"));
    auto closed = wait_closed(*chan(k));
    EXPECT_EQ(closed.dump(), R"({"type":"closed","reason":null,"code":3})");
    EXPECT_EQ(output_of(chan(k)->messages()), "last words");
  }
  EXPECT_EQ(entries(), 0u);
}

TEST_F(LocalSession, InputReachesTheShellAndCloseKillsWithCode1) {
  ASSERT_TRUE(open("w", 1, "echo"));
  ASSERT_TRUE(wait_output(*chan(1), "READY"));
  ASSERT_TRUE(type("w", "hello\n"));
  ASSERT_TRUE(wait_output(*chan(1), "got:hello"));
  EXPECT_TRUE(type("w", ""));  // an empty write is taken and sends nothing

  ASSERT_TRUE(open("k", 2, "sleep"));
  ASSERT_TRUE(wait_output(*chan(2), "READY"));
  // The script writes this file before it prints READY, so the number is complete once READY has
  // been seen.
  pid_t sleeper = fake_->read_pid("sleep.pid");
  ASSERT_GT(sleeper, 0);
  ASSERT_TRUE(close("k"));
  auto closed = wait_closed(*chan(2));
  // A kill by the session is reported as code 1, unlike a signal from elsewhere, which gives 128
  // plus its number.
  EXPECT_EQ(closed.dump(), R"({"type":"closed","reason":null,"code":1})");
  // Holds right after "closed" is received: the entry has to be removed before that message goes
  // out.
  EXPECT_FALSE(type("k", "x"));  // the entry is gone
  // The whole process group went with it.
  for (int i = 0; i < 1000 && !process_dead(sleeper); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(process_dead(sleeper));

  // The first session was left running while the second was killed, which shows that a close ends
  // only its own id.
  ASSERT_TRUE(close("w"));
  EXPECT_EQ(wait_closed(*chan(1))["code"], 1);
  EXPECT_EQ(entries(), 0u);
}

TEST_F(LocalSession, ReplacedEntryStaysWithTheNewerSession) {
  // This mode ends only once the gate file exists, so the test decides when the older session
  // finishes.
  ASSERT_TRUE(open("same", 1, "gate"));
  ASSERT_TRUE(wait_output(*chan(1), "READY"));
  ASSERT_TRUE(open("same", 2, "echo"));
  ASSERT_TRUE(wait_output(*chan(2), "READY"));
  EXPECT_EQ(entries(), 1u);

  // The older session runs on, out of reach; when it ends it leaves the newer entry alone.
  fake_->touch("gate");
  // The older session still reports on its own channel, with the script's own code 5, although its
  // id now belongs to another.
  EXPECT_EQ(wait_closed(*chan(1))["code"], 5);
  EXPECT_EQ(entries(), 1u);
  ASSERT_TRUE(type("same", "two\n"));
  ASSERT_TRUE(wait_output(*chan(2), "got:two"));
  // The line typed after the takeover reached the newer shell alone; nothing of it shows on the
  // older channel.
  EXPECT_EQ(output_of(chan(1)->messages()).find("got:"), std::string::npos);
  ASSERT_TRUE(close("same"));
  EXPECT_EQ(wait_closed(*chan(2))["code"], 1);
  EXPECT_EQ(entries(), 0u);
}

TEST_F(LocalSession, RefusesOtherProtocols) {
  // A missing protocol is refused like a foreign one, and a wsl section does not make an ssh
  // connection local.
  for (const char* conn : {R"({"id":"c"})", R"({"id":"c","protocol":"ssh","wsl":{"distro":"x"}})",
                           R"({"id":"c","protocol":"sftp"})"}) {
    Json args = {{"sessionId", "p"}, {"connection", Json::parse(conn)}, {"cols", 80}, {"rows", 24}};
    auto r = shell_->invoke("local_open", {{"args", args}, {"onEvent", {{"__channel", 1u}}}});
    ASSERT_FALSE(r) << conn;
    EXPECT_EQ(r.error(), "esta conexão não é um terminal local");
  }
  EXPECT_EQ(entries(), 0u);
  // The refusal is only the command's answer: the channel gets neither output nor a "closed".
  EXPECT_TRUE(chan(1)->messages().empty());
}

TEST_F(LocalSession, ArgumentErrors) {
  struct Case {
    Json args;
    const char* error;
  };
  // Fields are read in order and the first bad one is reported: the third case lacks rows too, but
  // its cols, 4294967296, is one above the largest u32 and comes first. The last case has no
  // channel at all, yet the error is about args.
  const Case cases[] = {
      {{{"args", {{"sessionId", "a"}, {"connection", wsl_connection()}, {"cols", -1}, {"rows", 24}}},
        {"onEvent", {{"__channel", 1u}}}},
       "invalid args `args` for command `local_open`: invalid value: integer `-1`, expected u32"},
      {{{"args", {{"sessionId", "a"}, {"connection", wsl_connection()}, {"cols", 80.5}, {"rows", 24}}},
        {"onEvent", {{"__channel", 1u}}}},
       "invalid args `args` for command `local_open`: invalid type: floating point `80.5`, expected u32"},
      {{{"args", {{"sessionId", "a"}, {"connection", wsl_connection()}, {"cols", 4294967296}}},
        {"onEvent", {{"__channel", 1u}}}},
       "invalid args `args` for command `local_open`: invalid value: integer `4294967296`, expected u32"},
      {{{"args", {{"sessionId", "a"}, {"connection", wsl_connection()}, {"cols", 80}}}, {"onEvent", {{"__channel", 1u}}}},
       "invalid args `args` for command `local_open`: missing field `rows`"},
      {{{"args", "x"}}, "invalid args `args` for command `local_open`: invalid type: string \"x\", expected struct LocalOpenArgs"},
  };
  for (const auto& c : cases) {
    auto r = shell_->invoke("local_open", c.args);
    ASSERT_FALSE(r) << c.args.dump();
    EXPECT_EQ(r.error(), c.error);
  }
  // The array form, and a missing channel once "args" reads.
  auto r = shell_->invoke("local_open", {{"args", {"a", wsl_connection(), 80, 24}}});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("`onEvent`"), std::string::npos) << r.error();
  EXPECT_EQ(entries(), 0u);
}

TEST_F(LocalSession, MissingWslExe) {
  // Taken before the attempt, to show that a failed open leaves no thread behind.
  size_t threads = own_thread_count();
  auto r = without_wsl([&] { return open("m", 1, "args"); });
  ASSERT_FALSE(r);
  const std::string prefix = "não foi possível abrir o WSL (", suffix = "). Ele está instalado?";
  ASSERT_EQ(r.error().rfind(prefix, 0), 0u) << r.error();
  // Without this check, a message in which the prefix and suffix overlap would make the length of
  // the reason wrap around below.
  ASSERT_GE(r.error().size(), prefix.size() + suffix.size());
  EXPECT_EQ(r.error().substr(r.error().size() - suffix.size()), suffix);
  std::string reason = r.error().substr(prefix.size(), r.error().size() - prefix.size() - suffix.size());
  // The reason names the whole command that was tried, arguments included, followed by the
  // system's error text.
  EXPECT_NE(reason.find("wsl.exe -d args --cd ~"), std::string::npos) << reason;
  EXPECT_NE(reason.find("No such file or directory"), std::string::npos) << reason;
  EXPECT_EQ(entries(), 0u);
  EXPECT_EQ(own_thread_count(), threads);
  EXPECT_TRUE(chan(1)->messages().empty());
}

TEST(PtyLayer, ChildKilledByAForeignSignalAndWriterTakenOnce) {
  auto pair = pty::open_pty(pty::clamp_size(80, 24));
  ASSERT_TRUE(pair) << pair.error();
  pty::CommandSpec cmd("sh");
  // The shell sends SIGTERM to itself, so the end comes from a signal the session's killer had no
  // part in: 128 + 15 = 143.
  cmd.arg("-c").arg("kill -TERM $$");
  auto child = pair->child_side->spawn(cmd);
  ASSERT_TRUE(child) << child.error();
  // This process lets go of its own hold on the terminal side; while one is open, a reader of the
  // console would not see the end.
  pair->child_side.reset();
  auto code = (*child)->wait();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 128u + SIGTERM);
  (*child)->killer()->kill();  // after the end: no effect
  // The first call hands the writer over and the second gets none, so a console has a single
  // writer.
  ASSERT_TRUE(pair->console->take_writer());
  EXPECT_FALSE(pair->console->take_writer());
  // The console closed, its reader ends.
  auto reader = pair->console->clone_reader();
  ASSERT_TRUE(reader);
  pair->console.reset();
  uint8_t buf[64];
  for (;;) {
    // On Linux, reading a console whose other side is closed fails with an error instead of
    // returning 0, so both count as the end.
    auto n = (*reader)->read(buf);
    if (!n || *n == 0) break;
  }
}

TEST_F(LocalSession, ConsoleThatCannotBeOpened) {
  // With no descriptor left to open, the console cannot be had.
  int highest = 0;
  // The limit applies to descriptor numbers, not to how many are open, so the highest number in
  // use has to be known.
  for (auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
    highest = std::max(highest, std::stoi(e.path().filename().string()));
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit tight = old;
  // If the highest is 9, the limit becomes 10: open descriptors keep working, and only gaps below
  // 9 could still be given out.
  tight.rlim_cur = rlim_t(highest + 1);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::vector<int> filler;
  // Takes up those gaps until open() fails, so that the session's first attempt to open anything
  // fails as well.
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
  auto r = open("f", 1, "args");
  // Descriptors and limit are given back before the first check: a failed assertion leaves the
  // test at once and would keep the process without descriptors for the tests that follow.
  for (int fd : filler) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_FALSE(r);
  // This prefix tells a console that could not be opened from a wsl.exe that could not be started,
  // which has its own message.
  EXPECT_EQ(r.error().rfind("terminal local: ", 0), 0u) << r.error();
  EXPECT_NE(r.error().find("Too many open files"), std::string::npos) << r.error();
  EXPECT_EQ(entries(), 0u);
}

TEST_F(LocalSession, DrivenByTheInputCommands) {
  // Gives the result or the error as one text, so both outcomes compare the same way; a command
  // that returns nothing reads as null.
  auto call = [&](const char* cmd, const char* args) {
    auto r = shell_->invoke(cmd, Json::parse(args));
    return r ? r->dump() : r.error();
  };
  ASSERT_TRUE(open("cmd", 1, "resize", 100, 40));
  ASSERT_TRUE(wait_output(*chan(1), "S=40 100"));
  EXPECT_EQ(call("ssh_resize", R"({"sessionId":"cmd","cols":0,"rows":0})"), "null");
  // Byte 10 is the line feed the script waits for before it prints its size again.
  EXPECT_EQ(call("ssh_write", R"({"sessionId":"cmd","data":[10]})"), "null");
  ASSERT_TRUE(wait_output(*chan(1), "S=1 1"));
  EXPECT_EQ(call("ssh_close", R"({"sessionId":"cmd"})"), "null");
  EXPECT_EQ(wait_closed(*chan(1)).dump(), R"({"type":"closed","reason":null,"code":1})");

  // With the session gone, only a write reports an error. A late resize or close is answered as a
  // success.
  EXPECT_EQ(call("ssh_write", R"({"sessionId":"cmd","data":[10]})"), "sessão não encontrada");
  EXPECT_EQ(call("ssh_resize", R"({"sessionId":"cmd","cols":1,"rows":1})"), "null");
  EXPECT_EQ(call("ssh_close", R"({"sessionId":"cmd"})"), "null");
}

// Under AddressSanitizer freed memory waits in quarantine: the scan would mean something else there.
#ifndef SKARVEL_UNDER_ASAN

// What is pasted into a local console (a long passphrase into a silent prompt, through the page's
// command) leaves no copy once written to the pseudo-terminal and the session closed. A first round with
// another password binds every function on the way beforehand (the dynamic linker's resolver would
// keep the registers of a first call on a stack).
TEST_F(LocalSession, TypedInputLeavesNoCopyOnceWritten) {
  for (char which : {'a', 'b'}) {
    SCOPED_TRACE(which);
    const std::string id = std::string("silencio-") + which;
    const uint32_t k = 40 + uint32_t(which - 'a');
    // The secret is kept in pieces and given out character by character, so the test itself holds
    // no whole copy for the scan to find.
    const sk::testing::SecretOfParts secret{{"digit", "ada-no-", "console-", "Qx7k2", "Zm9Lr-", "wq4Vt", "8e-Hj3Pn-", "uma-frase-", "longa-", "colada-",
                                             "de-uma-vez-", "Rt5Yu8-", "Io1Pa3-", "Sd6Fg9-", "Hj2Kl4"},
                                            which};
    // This mode turns the echo off and answers with the length only, so the secret does not come
    // back in the recorded output.
    ASSERT_TRUE(open(id, k, "silent"));
    ASSERT_TRUE(wait_output(*chan(k), "READY"));
    Json typed = Json::array();
    secret.each([&](char c) { typed.push_back(int(static_cast<unsigned char>(c))); });
    typed.push_back(int('\n'));
    // The array is moved into the call, so no second copy of the typed numbers stays in this
    // function.
    ASSERT_TRUE(succeeded(shell_->invoke("ssh_write", {{"sessionId", id}, {"data", std::move(typed)}})));
    // The length shows that the shell has read the whole line, so the bytes were written to the
    // terminal before the session is closed.
    ASSERT_TRUE(wait_output(*chan(k), "tamanho:" + std::to_string(secret.size())));
    ASSERT_TRUE(close(id));
    wait_closed(*chan(k));
    if (which == 'a') continue;
    // The scan covers this whole process, and the needle is filled in from the pieces through the
    // callback instead of being passed as a finished string.
    auto found = sk::testing::copies_in_memory(::getpid(), [&](char* needle) { return secret.fill_tail(needle); });
    EXPECT_TRUE(found.empty()) << found.size() << " copies of what was typed, the first at "
                               << (found.empty() ? "" : found.front());
  }
}

#endif
