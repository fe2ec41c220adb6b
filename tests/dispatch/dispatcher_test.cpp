// The dispatcher's answers: argument-error texts, unknown names, fatal errors inside commands, and
// now-commands that never wait behind tasks.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "../fixtures/process.hpp"
#include "dispatch/dispatcher.hpp"
#include "lib/records.hpp"
#include "lib/thread_role.hpp"
#include "support/headless/headless_shell.hpp"
#include "tests/support/command_checks.hpp"

using namespace sk;
using namespace sk::testing;

namespace {

// Runs one call on a dispatcher of its own and returns the answer (now-commands answer inline).
CmdResult call(Dispatcher& d, const std::string& cmd, Json args) {
  std::optional<CmdResult> answer;
  Invocation inv(cmd, std::move(args), "main", [&](CmdResult r) { answer = std::move(r); }, nullptr);
  if (!d.invoke(std::move(inv))) return tl::unexpected(command_not_found_text(cmd));
  return answer.value_or(tl::unexpected(std::string("no answer")));
}

}  // namespace

TEST(Dispatcher, ArgumentErrorTexts) {
  Dispatcher d;
  int ran = 0;
  // The shape of ssh_write's reading: sessionId (text), then data (a list of bytes).
  d.add_now("ssh_write", [&](Invocation& inv) -> CmdResult {
    SK_ARG(session_id, inv.arg("sessionId", json::read_string));
    SK_ARG(data, inv.arg("data", [](const Json& v) { return json::read_vec(v, json::read_u8); }));
    ++ran;
    return Json(nullptr);
  });
  d.add_now("vault_unlock", [&](Invocation& inv) -> CmdResult {
    SK_ARG(password, inv.arg("password", json::read_string));
    ++ran;
    return Json(nullptr);
  });
  d.add_now("files_connect", [&](Invocation& inv) -> CmdResult {
    SK_ARG(connection, read_connection_arg(inv, "connection"));
    SK_ARG(secret, inv.opt_arg("secret", json::read_string));
    ++ran;
    return Json(connection.id);
  });

  const std::pair<Json, std::string> cases[] = {
      {Json::object(),
       "invalid args `sessionId` for command `ssh_write`: command ssh_write missing required key sessionId"},
      {Json::array(),
       "invalid args `sessionId` for command `ssh_write`: command ssh_write missing required key sessionId"},
      {Json{{"sessionId", nullptr}, {"data", Json::array()}},
       "invalid args `sessionId` for command `ssh_write`: invalid type: null, expected a string"},
      {Json{{"sessionId", 5}},
       "invalid args `sessionId` for command `ssh_write`: invalid type: integer `5`, expected a string"},
      {Json{{"sessionId", "s"}},
       "invalid args `data` for command `ssh_write`: command ssh_write missing required key data"},
      {Json{{"sessionId", "s"}, {"data", {1, 256}}},
       "invalid args `data` for command `ssh_write`: invalid value: integer `256`, expected u8"},
  };
  for (const auto& [args, text] : cases) {
    auto r = call(d, "ssh_write", args);
    ASSERT_FALSE(r) << args.dump();
    EXPECT_EQ(r.error(), text);
  }
  EXPECT_EQ(ran, 0);
  // Extra members are ignored; a repeated key counts once, the later occurrence winning.
  EXPECT_TRUE(succeeded(call(d, "ssh_write", Json::parse(R"({"sessionId":5,"sessionId":"s","data":[],"extra":1})"))));
  EXPECT_EQ(ran, 1);

  // The value of a password never appears in the text.
  auto r = call(d, "vault_unlock", Json{{"password", 12345678}});
  ASSERT_TRUE(failed(r));
  EXPECT_EQ(r.error(), "invalid args `password` for command `vault_unlock`: invalid type: integer, expected a string");
  r = call(d, "files_connect", Json::parse(R"({"connection":{"id":"c"},"secret":{"password":"hunter2"}})"));
  ASSERT_TRUE(failed(r));
  EXPECT_EQ(r.error().find("hunter2"), std::string::npos) << r.error();
  EXPECT_EQ(r.error(), "invalid args `secret` for command `files_connect`: invalid type: map, expected a string");

  // A record argument read by the connection reader.
  r = call(d, "files_connect", Json{{"connection", {{"id", "c"}, {"ssh", {{"host", "h"}}}}}});
  ASSERT_TRUE(failed(r));
  EXPECT_EQ(r.error(), "invalid args `connection` for command `files_connect`: missing field `username`");
  EXPECT_EQ(call(d, "files_connect", Json::object()).error(),
            "invalid args `connection` for command `files_connect`: command files_connect missing required key connection");
  EXPECT_EQ(*call(d, "files_connect", Json{{"connection", {{"id", "c"}}}, {"secret", nullptr}}), Json("c"));

  // A value taken whole (the shape of workspace_save): any type, null included; absent is refused
  // with the same text as a read argument.
  d.add_now("workspace_save", [&](Invocation& inv) -> CmdResult {
    SK_ARG(doc, inv.take_arg("workspace"));
    if (!inv.args()["workspace"].is_null()) return tl::unexpected(std::string("left in the call"));
    return doc;
  });
  for (const Json& value : {Json::parse(R"({"projects":[{"id":"p"}],"z":1,"a":2})"), Json(nullptr), Json(7)})
    EXPECT_EQ(*call(d, "workspace_save", Json{{"workspace", value}}), value);
  for (const Json& args : {Json::object(), Json::array(), Json{{"Workspace", 1}}})
    EXPECT_EQ(call(d, "workspace_save", args).error(),
              "invalid args `workspace` for command `workspace_save`: command workspace_save missing required key workspace")
        << args.dump();
}

// Built where the thread-role checks are on (lib/thread_role.hpp), as in the sanitizer build.
#if !defined(NDEBUG) || defined(SKARVEL_THREAD_CHECKS)
TEST(Dispatcher, InvokeIsForTheInterfaceThreadOnly) {
  Dispatcher d;
  d.add_now("echo", [](Invocation& inv) -> CmdResult { return inv.args(); });
  EXPECT_TRUE(succeeded(call(d, "echo", Json::object())));  // the first call's thread is the interface thread
  std::thread other([&] { EXPECT_THROW(call(d, "echo", Json::object()), FatalError); });
  other.join();
  EXPECT_TRUE(succeeded(call(d, "echo", Json::object())));
}
#endif

TEST(Dispatcher, SecretValuesAreNotQuotedInNestedRecords) {
  EXPECT_EQ(json::redact_values("invalid type: string \"hunter\\\"2\", expected struct Secret"),
            "invalid type: string, expected struct Secret");
  EXPECT_EQ(json::redact_values("invalid value: integer `-1`, expected u8; boolean `true`; floating point `1.5`"),
            "invalid value: integer, expected u8; boolean; floating point");
  // A secret typed where a variant name belongs.
  EXPECT_EQ(json::redact_values("unknown variant `hunter2`, expected `password` or `key`"),
            "unknown variant, expected `password` or `key`");
  for (const char* key : {"password", "oldPassword", "newPassword", "passphrase", "secret", "PASSWORD", "auth"})
    EXPECT_TRUE(json::is_secret_key(key)) << key;
  for (const char* key : {"sessionId", "path", "keyPath", "pass", "author"}) EXPECT_FALSE(json::is_secret_key(key)) << key;

  // Inside a record, a member named like a secret is reported without its value.
  std::string password, user;
  json::Record rec("struct Login");
  rec.required("user", user, json::read_string).required("password", password, json::read_string);
  EXPECT_EQ(*rec.read(Json::parse(R"({"user":"u","password":["s3cret"]})")),
            "invalid type: sequence, expected a string");
  EXPECT_EQ(*rec.read(Json::parse(R"({"user":7,"password":"x"})")), "invalid type: integer `7`, expected a string");
  EXPECT_EQ(*rec.read(Json::parse(R"(["u", 99])")), "invalid type: integer, expected a string");
}

TEST(Dispatcher, UnknownNamesAndFatalErrorsInsideCommands) {
  TempDir dir("dispatch");
  HeadlessShell sh(dir / "data", dir / "home");
  ASSERT_TRUE(sh.run_setup());
  sh.dispatcher().add_now("test_fatal_now", [](Invocation&) -> CmdResult { fatal("a broken invariant (now)"); });
  sh.dispatcher().add_task("test_fatal_task", [](std::shared_ptr<Invocation>) -> Task<CmdResult> {
    fatal("a broken invariant (task)");
    co_return Json(nullptr);
  });
  sh.dispatcher().add_now("test_throw_now", [](Invocation&) -> CmdResult { throw std::runtime_error("boom"); });

  EXPECT_EQ(sh.invoke("ssh_write ").error(), "Command ssh_write  not found");
  EXPECT_EQ(sh.invoke("").error(), "Command  not found");
  // A fatal error ends the call with the fixed text instead of leaving it unanswered, and is logged.
  EXPECT_EQ(sh.invoke("test_fatal_now").error(), kInternalErrorText);
  EXPECT_EQ(sh.invoke("test_fatal_task").error(), kInternalErrorText);
  EXPECT_EQ(sh.invoke("test_throw_now").error(), kInternalErrorText);
  std::string log = read_text_file(dir / "data/com.skarvel.app/crash.log");
  EXPECT_NE(log.find("a broken invariant (now)\n"), std::string::npos);
  EXPECT_NE(log.find("a broken invariant (task)\n"), std::string::npos);
  EXPECT_NE(log.find("boom\n"), std::string::npos);
  // Commands still work afterwards.
  EXPECT_TRUE(succeeded(sh.invoke("app_info")));
}

namespace {
std::atomic<bool> g_release{false};
Task<CmdResult> slow_task(std::shared_ptr<Invocation>) {
  while (!g_release) co_await sleep_for(std::chrono::milliseconds(5));
  co_return Json("slow done");
}
}  // namespace

TEST(Dispatcher, NowCommandsDoNotWaitForTasks) {
  TempDir dir("dispatch-order");
  HeadlessShell sh(dir / "data", dir / "home");
  ASSERT_TRUE(sh.run_setup());
  sh.dispatcher().add_task("test_slow", slow_task);
  std::promise<CmdResult> slow;
  sh.post_ui([&] {
    Invocation inv("test_slow", Json::object(), "main", [&](CmdResult r) { slow.set_value(std::move(r)); }, nullptr);
    sh.dispatcher().invoke(std::move(inv));
  });
  // The task is still running while the now-command sent after it answers.
  EXPECT_TRUE(succeeded(sh.invoke("app_info")));
  auto slow_answer = slow.get_future();
  EXPECT_EQ(slow_answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  g_release = true;
  EXPECT_EQ(slow_answer.get(), CmdResult(Json("slow done")));
}

// Calls that wait on nothing that lasts take effect in the order the page sent them: each asks for a
// lock held across waits (as the vault's is) and records its number, and the numbers come out in the
// order of the calls, though the runtime runs tasks on several threads.
TEST(Dispatcher, QuickCallsTakeEffectInTheirOrder) {
  TempDir dir("dispatch-quick-order");
  HeadlessShell sh(dir / "data", dir / "home");
  ASSERT_TRUE(sh.run_setup());
  auto seen = std::make_shared<AsyncMutex<std::vector<int>>>();
  sh.dispatcher().add_task(
      "test_record",
      [seen](std::shared_ptr<Invocation> inv) -> Task<CmdResult> {
        int n = inv->args()["n"].get<int>();
        auto list = co_await seen->lock();
        list->push_back(n);
        co_return Json(nullptr);
      },
      CommandTraits{.wait = CallWait::Quick});
  constexpr int kCalls = 2000;
  std::atomic<int> answered{0};
  std::promise<void> all;
  sh.post_ui([&] {
    for (int n = 0; n < kCalls; ++n) {
      Invocation inv("test_record", Json{{"n", n}}, "main",
                     [&](CmdResult) {
                       if (++answered == kCalls) all.set_value();
                     },
                     nullptr);
      sh.dispatcher().invoke(std::move(inv));
    }
  });
  all.get_future().wait();
  std::vector<int> order = seen->unsafe_value();
  std::vector<int> expected(kCalls);
  for (int n = 0; n < kCalls; ++n) expected[n] = n;
  EXPECT_EQ(order, expected);
}
