// Process start-up pieces: the --open scan, the start-up hook and its failures, the crash log.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include "../fixtures/process.hpp"
#include "app/startup.hpp"
#include "lib/fatal.hpp"
#include "lib/limits.hpp"
#include "support/headless/headless_shell.hpp"
#include "state/app_state.hpp"

using namespace sk;
using namespace sk::testing;

// The first "--open" or "--open=" decides, even when its value is empty or absent: "--open="
// followed by "--open X" gives nothing, not "X". The argument after a bare "--open" is taken as it
// stands, even if it looks like an option, and the name must match exactly, letter case included.
TEST(FindOpenArg, Table) {
  using Args = std::vector<std::string>;
  struct Case {
    Args args;  // after the program path
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {{"--open", "X"}, "X"},
      {{"--open=X"}, "X"},
      {{"a", "b", "--open", "X", "--open", "Y"}, "X"},
      {{"--open"}, std::nullopt},
      {{"--open=", "--open", "X"}, std::nullopt},
      {{"--open", "", "--open", "X"}, std::nullopt},
      {{"--opener", "X"}, std::nullopt},
      {{"--open-", "X"}, std::nullopt},
      {{"-open", "X"}, std::nullopt},
      {{"--OPEN", "X"}, std::nullopt},
      {{"--open", "--open=X"}, "--open=X"},
      {{"--open", "-x"}, "-x"},
      {{"--open==x"}, "=x"},
      {{"--open=a b"}, "a b"},
      {{"--open", "\xff\xfe"}, "\xff\xfe"},  // not text: carried as it is, never ends the process
      {{"\xff", "--open=Y"}, "Y"},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    // The program path first, then the case's own arguments.
    Args args{"/usr/bin/velmora"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(find_open_arg(args), c.expected) << ::testing::PrintToString(c.args);
  }
  // The program path takes part in the scan like any argument.
  EXPECT_EQ(find_open_arg({"--open=Z"}), "Z");
}

// Both launches bring the window forward, but only the one with an id emits an event. The counts
// add up over the test: two presentations and one event at the end.
TEST(SecondInstance, PresentsTheWindowAndEmitsTheId) {
  TempDir dir("second");
  HeadlessShell sh(dir / "data", dir / "home");
  sh.run_on_ui([&] { on_second_instance(sh, {"velmora"}, "/tmp"); });
  EXPECT_EQ(sh.present_count(), 1);
  EXPECT_TRUE(sh.events().empty());
  sh.run_on_ui([&] { on_second_instance(sh, {"velmora", "--open=abc"}, "/"); });
  EXPECT_EQ(sh.present_count(), 2);
  auto events = sh.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "app://open-connection");
  EXPECT_EQ(events[0].payload, Json("abc"));
}

TEST(Setup, FirstStartCreatesThePrivateDataDirectory) {
  reset_app_state_for_tests();  // registration is first-wins within one process
  TempDir dir("setup");
  // None of "deep/er/data" exists yet, so setup has to create the whole chain of folders.
  HeadlessShell sh(dir / "deep/er/data", dir / "home");
  ASSERT_TRUE(sh.run_setup());
  auto data = dir / "deep/er/data/com.skarvel.app";
  struct stat st {};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  // The mask leaves the permission bits and drops the file type that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(std::filesystem::exists(data / "crash.log"));  // until the first fatal error
  EXPECT_FALSE(std::filesystem::exists(data / "vault.json"));  // no file is touched
  auto& state = app_state();
  EXPECT_EQ(state.data_dir, data);
  EXPECT_EQ(state.trust_store.known_hosts_path, data / "known_hosts.json");
  EXPECT_EQ(state.vault.path, data / "vault.json");
  // A missing known_hosts.json counts as no known hosts, unlike an existing empty file, which
  // makes setup fail in the next test.
  EXPECT_TRUE(state.trust_store.known_hosts.with([](const KnownHosts& k) { return k.empty(); }));
}

// Each case puts one obstacle in the user's data folder before the shell is built, then checks the
// error and the start-up text made from it.
TEST(Setup, FailuresAndTheirTexts) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& root)> prepare;  // root: the user's data folder
    std::string text;                                                  // display text of the failure
  };
  const Case cases[] = {
      {"empty known_hosts.json",
       [](const std::filesystem::path& root) {
         std::filesystem::create_directories(root / "com.skarvel.app");
         // Opening the stream is enough to create the file; nothing is written, so the parser
         // meets the end at column 0.
         std::ofstream(root / "com.skarvel.app/known_hosts.json").flush();
       },
       "JSON inválido: EOF while parsing a value at line 1 column 0"},
      {"known_hosts.json followed by more than white space",
       [](const std::filesystem::path& root) {
         std::filesystem::create_directories(root / "com.skarvel.app");
         std::ofstream(root / "com.skarvel.app/known_hosts.json") << "{} x";
       },
       "JSON inválido: "},
      {"known_hosts.json cannot be read",  // a folder in its place: metadata yes, contents no
       [](const std::filesystem::path& root) {
         std::filesystem::create_directories(root / "com.skarvel.app/known_hosts.json");
       },
       "Erro de E/S: Is a directory (os error 21)"},
      {"the data directory cannot be created",
       [](const std::filesystem::path& root) {
         std::filesystem::create_directories(root.parent_path());
         // A regular file stands where a parent folder is needed, so creating anything below it
         // fails with ENOTDIR, number 20.
         std::ofstream(root) << "a file where the folder belongs";
       },
       "Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    TempDir dir("setup-fail");
    auto root = dir / "data";
    c.prepare(root);
    HeadlessShell sh(root, dir / "home");
    auto r = sh.run_setup();
    ASSERT_FALSE(r) << c.name;
    // Compares only as many bytes as the case gives, so "JSON inválido: " pins the kind of failure
    // and leaves the parser's detail open.
    EXPECT_EQ(r.error().display().substr(0, c.text.size()), c.text) << c.name << ": " << r.error().display();
    EXPECT_EQ(setup_failure_text(r.error()),
              "Failed to setup app: error encountered during setup hook: " + r.error().display());
  }
  // The user's data folder cannot be determined: the shell's own error.
  HeadlessShell sh("", "/nonexistent");
  auto r = sh.run_setup();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AppError::Kind::Shell);
}

// An entry is a header with the time, the location, the message, the trace and two more line
// breaks. With a message the location line ends in a colon; without one the colon and the message
// line both go. The second call also shows "t\r\n" stored as "t\n".
TEST(CrashLog, EntryLayout) {
  SourceLocation loc{"src/ssh/session.cpp", 42, 7};
  std::string trace = " 0# frame one\n 1# frame two\n";
  EXPECT_EQ(crash_entry(1700000000, loc, "a broken invariant", trace),
            "=== Skarvel 0.5.1 \xE2\x80\x94 unix 1700000000 ===\n"
            "fatal error at src/ssh/session.cpp:42:7:\n"
            "a broken invariant\n"
            " 0# frame one\n 1# frame two\n"
            "\n\n");
  // Without a message the location ends the failure text; carriage returns never appear.
  EXPECT_EQ(crash_entry(0, loc, "", "t\r\n"), "=== Skarvel 0.5.1 \xE2\x80\x94 unix 0 ===\nfatal error at src/ssh/session.cpp:42:7\nt\n\n\n");
}

TEST(CrashLog, FatalErrorsAreAppendedOnceTheHookIsInstalled) {
  TempDir dir("crash");
  HeadlessShell sh(dir / "data", dir / "home");
  // Setup is what installs the hook, so the fatal errors below reach the log only after it
  // succeeds.
  ASSERT_TRUE(sh.run_setup());
  auto log = dir / "data/com.skarvel.app/crash.log";
  // Taken in whole seconds before and after the failures, so each entry's time must lie between
  // the two, ends included.
  int64_t before = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // run_guarded answers false when its body ends in a fatal error, which lets the test carry on.
  EXPECT_FALSE(run_guarded([] { fatal("first failure"); }));
  // On another thread too.
  std::thread([] { run_guarded([] { fatal("second failure"); }); }).join();
  int64_t after = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();

  std::string text = read_text_file(log);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  // Trace lines may not start with "=", which keeps one match from running on into the next
  // entry's header. The groups used below are 1, the time, and 2, the word that tells the failures
  // apart.
  static const std::regex entry(
      "=== Skarvel 0\\.5\\.1 \xE2\x80\x94 unix ([0-9]+) ===\n"
      "fatal error at [^\n]*startup_test\\.cpp:[0-9]+:[0-9]+:\n"
      "(first|second) failure\n"
      "([^=][^\n]*\n)+"  // the trace, one or more lines
      "\n\n");
  std::vector<std::string> messages;
  auto it = std::sregex_iterator(text.begin(), text.end(), entry);
  size_t covered = 0;
  for (; it != std::sregex_iterator(); ++it) {
    // The iterator searches, so it would silently skip stray bytes between entries. Requiring each
    // match to start where the last one ended, and the total to equal the file's size, rules them
    // out.
    EXPECT_EQ(size_t(it->position()), covered) << "entries follow one another with nothing between";
    covered += size_t(it->length());
    int64_t secs = std::stoll((*it)[1]);
    EXPECT_GE(secs, before);
    EXPECT_LE(secs, after);
    messages.push_back((*it)[2]);
  }
  EXPECT_EQ(covered, text.size()) << text;
  // The second thread was joined before the log was read, so the order is fixed.
  EXPECT_EQ(messages, (std::vector<std::string>{"first", "second"}));

  // Existing content is kept: a third failure appends.
  run_guarded([] { fatal("third failure"); });
  std::string again = read_text_file(log);
  // The old bytes must still open the file unchanged, and the search for the new message starts
  // behind them.
  EXPECT_EQ(again.substr(0, text.size()), text);
  EXPECT_NE(again.find("third failure\n", text.size()), std::string::npos);
}

namespace {
// Where and how the configuration was built, seen from inside the builder.
struct BuilderSeen {
  std::thread::id thread;
  size_t stack = 0;
};
// A global, because a builder takes no arguments and returns only the configuration. It has no
// lock: the test reads it after build_config_on_thread has returned.
BuilderSeen g_builder_seen;

AppConfig observed_build() {
  g_builder_seen.thread = std::this_thread::get_id();
  pthread_attr_t attr;
  // Fills `attr` with the running thread's real attributes, which then have to be destroyed. If
  // the call fails, `stack` stays 0 and the size check in the test fails.
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &g_builder_seen.stack);
    pthread_attr_destroy(&attr);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the caller waits for the result
  AppConfig c = generate_context();
  // A mark by which the test recognizes this builder's result.
  c.window.title = "built by the observed builder";
  return c;
}

AppConfig failing_build() { fatal("the configuration cannot be built"); }
}  // namespace

// The first half checks values from the default builder; the second passes in a builder that
// records the thread it runs on.
TEST(Configuration, IsBuiltOnItsOwnThread) {
  AppConfig c = build_config_on_thread();
  EXPECT_EQ(c.identifier, "com.skarvel.app");
  EXPECT_EQ(c.version, "0.5.1");
  EXPECT_EQ(c.window.label, "main");
  EXPECT_EQ(c.window.url, "index.html");
  EXPECT_EQ(c.window.width, 1280);
  EXPECT_EQ(c.window.min_height, 500);

  // The builder runs on another thread with an 8 MiB stack, and its result is what comes back.
  g_builder_seen = {};
  AppConfig seen = build_config_on_thread(observed_build);
  // A default thread id stands for no thread, so this shows that the builder ran, and the next
  // line that it ran somewhere else.
  EXPECT_NE(g_builder_seen.thread, std::thread::id());
  EXPECT_NE(g_builder_seen.thread, std::this_thread::get_id());
  EXPECT_EQ(g_builder_seen.stack, 8u * 1024 * 1024);
  EXPECT_EQ(seen.window.title, "built by the observed builder");
}

// The statement ends the process, so it runs in a child whose exit code and error output are
// checked. The "threadsafe" style starts the test program anew for that child, which suits a
// statement that creates a thread.
TEST(ConfigurationDeathTest, AFatalErrorWhileBuildingEndsWithCode101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(build_config_on_thread(failing_build), ::testing::ExitedWithCode(101),
              "falha ao iniciar o Skarvel: não foi possível montar a configuração do aplicativo");
}

TEST(Configuration, OpenScopeAndOperationTable) {
  // Schemes match in any letter case. Web addresses need the two slashes, so "http:x" is refused
  // below, while "mailto:" and "tel:" do without them.
  for (const char* url : {"https://example.com/", "http://x", "mailto:a@b.c", "HTTPS://X", "tel:+5511", "TEL:190"})
    EXPECT_TRUE(url_in_open_scope(url)) << url;
  for (const char* url : {"telnet://x", "ftp://x", "file:///etc/passwd", "javascript:alert(1)", "http:x", "skarvel://localhost/", ""})
    EXPECT_FALSE(url_in_open_scope(url)) << url;
  auto ops = main_window_operations();
  // The exact count makes a change in the number of allowed operations show up here.
  EXPECT_EQ(ops.size(), 9u);
  EXPECT_NE(std::find(ops.begin(), ops.end(), "window.setFullscreen"), ops.end());
  EXPECT_EQ(std::find(ops.begin(), ops.end(), "window.close"), ops.end());
}

TEST(CrashLog, StaysPrivateAndBounded) {
  TempDir dir("crash-bound");
  auto log = dir / "crash.log";
  // An old, wide file: narrowed at the next entry.
  { std::ofstream(log) << "=== Skarvel 0.5.1 \xE2\x80\x94 unix 1 ===\nold\n\n"; }
  ::chmod(log.c_str(), 0644);
  // Installs the hook directly, without setup, and keeps the earlier one to put back, so later
  // failures do not go to this test's temporary folder.
  auto previous = set_fatal_hook(make_crash_hook(log, nullptr));
  // Each message has 4000 filler bytes, so the 400 entries come to more than 1.6 million bytes.
  // That the old entry is gone at the end shows that trimming took place.
  for (int i = 0; i < 400; ++i) run_guarded([i] { fatal("failure " + std::to_string(i) + std::string(4000, 'x')); });
  set_fatal_hook(previous);

  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  // The file began as 0644, so this proves that an existing log is narrowed, not just that a new
  // one is created private.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_LE(uint64_t(st.st_size), limits::kCrashLogBytes);
  std::string text = read_text_file(log);
  // Whole entries, the newest kept.
  EXPECT_EQ(text.rfind("=== Skarvel 0.5.1", 0), 0u);
  // The filler follows the number directly, so "399x" can only be the last failure.
  EXPECT_NE(text.find("failure 399x"), std::string::npos);
  EXPECT_EQ(text.find("\nold\n"), std::string::npos);
}
