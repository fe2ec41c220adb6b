// The bridge between a page and the core, over a recording transport: replies, channels in order
// (text and binary), events after listen only, the key of the app page, broken messages.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <set>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <future>

#include "../fixtures/memory_scan.hpp"
#include "../fixtures/process.hpp"
#include "lib/base64.hpp"
#include "lib/limits.hpp"
#include "lib/runtime.hpp"
#include "lib/secret_string.hpp"
#include "lib/thread_role.hpp"
#include "shell/bridge.hpp"
#include "state/terminal_session.hpp"
#include "support/build_kind.hpp"
#include "support/headless/headless_shell.hpp"

using namespace sk;
using namespace sk::testing;

namespace {

// What the page received, in order.
struct Page {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Json> texts;
  std::vector<std::string> raw;  // the same messages as sent
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> binaries;
  // While `holding`, the page has not taken what it was handed: the shares wait here.
  bool holding = false;
  std::vector<BacklogShare> held;

  BridgeTransport transport(bool binary) {
    BridgeTransport t;
    t.send_text = [this](std::string text, BacklogShare share) {
      std::lock_guard lk(mutex);
      if (holding) held.push_back(std::move(share));
      texts.push_back(Json::parse(text));
      raw.push_back(text);
      cv.notify_all();
    };
    if (binary)
      t.send_binary = [this](uint32_t ch, std::vector<uint8_t> bytes, BacklogShare share) {
        std::lock_guard lk(mutex);
        if (holding) held.push_back(std::move(share));
        binaries.emplace_back(ch, bytes);
        cv.notify_all();
      };
    return t;
  }
  // Waits until a reply with this id arrived and returns it.
  Json reply(uint64_t id) {
    std::unique_lock lk(mutex);
    Json found;
    cv.wait_for(lk, std::chrono::seconds(60), [&] {
      for (auto& m : texts)
        if (m["t"] == "reply" && m["id"] == id) {
          found = m;
          return true;
        }
      return false;
    });
    return found;
  }
  std::vector<Json> of_type(const std::string& t) {
    std::lock_guard lk(mutex);
    std::vector<Json> out;
    for (auto& m : texts)
      if (m["t"] == t) out.push_back(m);
    return out;
  }
};

Task<CmdResult> stream_task(std::shared_ptr<Invocation> inv) {
  SK_CO_ARG(channel, inv->channel_arg("onEvent"));
  for (int i = 0; i < 1000; ++i) {
    if (i % 3 == 2) channel->send_bytes({uint8_t(i), uint8_t(i >> 8)});
    else channel->send(Json{{"n", i}});
  }
  co_return Json("streamed");
}

// The channel of the last "keep" call, for a test to send on from its own thread.
PageChannelPtr& kept_channel() {
  static PageChannelPtr ch;
  return ch;
}

Task<CmdResult> keep_task(std::shared_ptr<Invocation> inv) {
  SK_CO_ARG(channel, inv->channel_arg("onEvent"));
  kept_channel() = channel;
  co_return Json(nullptr);
}

// Output pieces of the lengths that matter to base64 (each remainder of three, all byte values, a
// piece as large as the connection hands over), each sent twice: written in place as a data event,
// then as the JSON value of the same event.
std::vector<std::vector<uint8_t>> output_pieces() {
  std::vector<std::vector<uint8_t>> pieces = {{}, {'a'}, {'a', 'b'}, {'a', 'b', 'c'}, {0, '"', '\\', 0xFF}};
  std::vector<uint8_t> all(256 * 3);
  for (size_t i = 0; i < all.size(); ++i) all[i] = uint8_t(i);
  pieces.push_back(all);
  pieces.push_back(std::vector<uint8_t>(64 * 1024 + 1, 0x1B));
  return pieces;
}

Task<CmdResult> output_task(std::shared_ptr<Invocation> inv) {
  SK_CO_ARG(channel, inv->channel_arg("onEvent"));
  for (const auto& piece : output_pieces()) {
    send_output_event(*channel, piece);
    channel->send(session_event_json(SessionEvent::output(piece)));
  }
  co_return Json(nullptr);
}

// Long calls that run until the test lets them end: "hold" {"n": N} ends once N is below the
// released count, with its argument as its answer; "big" answers a text of the bytes asked for.
struct Holds {
  std::mutex mutex;
  std::vector<int> started;  // in the order they started
  std::atomic<int> released{0};
  std::atomic<int> running{0};
  std::vector<int> started_now() {
    std::lock_guard lk(mutex);
    return started;
  }
};
Holds& holds() {
  static Holds h;
  return h;
}

Task<CmdResult> hold_task(std::shared_ptr<Invocation> inv) {
  int n = inv->args().value("n", 0);
  {
    std::lock_guard lk(holds().mutex);
    holds().started.push_back(n);
  }
  ++holds().running;
  while (n >= holds().released.load()) co_await sleep_for(std::chrono::milliseconds(2));
  Json answer = inv->args();
  inv->answer(std::move(answer));
  --holds().running;
  co_return Json(nullptr);  // answered already
}

Task<CmdResult> big_task(std::shared_ptr<Invocation> inv) {
  co_return Json(std::string(inv->args().value("bytes", size_t(0)), 'b'));
}

Json call_message(int id, const std::string& cmd, Json args) {
  return Json{{"t", "invoke"}, {"id", id}, {"cmd", cmd}, {"args", std::move(args)}};
}

// Sessions of a group "s" as a page opens and closes them: "open" answers that it opened the session
// unless asked to fail, "close" (a quick call) ends it; what each did is noted, in order. A session
// runs while it is in `running`.
struct Sessions {
  std::mutex mutex;
  std::set<std::string> running;
  std::vector<std::string> done;  // "received close x", "closed x"
  void note(std::string what) {
    std::lock_guard lk(mutex);
    done.push_back(std::move(what));
  }
  std::vector<std::string> done_now() {
    std::lock_guard lk(mutex);
    return done;
  }
  static bool runs(const std::string& session) {
    auto& s = sessions();
    std::lock_guard lk(s.mutex);
    return s.running.count(session) != 0;
  }
  static Sessions& sessions() {
    static Sessions s;
    return s;
  }
};

Task<CmdResult> open_task(std::shared_ptr<Invocation> inv) {
  if (inv->args().value("fail", false)) co_return tl::unexpected(std::string("não abriu"));
  std::lock_guard lk(Sessions::sessions().mutex);
  Sessions::sessions().running.insert(session_id_arg(inv->args()));
  co_return Json(nullptr);
}

Task<CmdResult> close_task(std::shared_ptr<Invocation> inv) {
  std::string id = session_id_arg(inv->args());
  Sessions::sessions().note("closed " + id);
  std::lock_guard lk(Sessions::sessions().mutex);
  Sessions::sessions().running.erase(id);
  co_return Json(nullptr);
}

CommandTraits session_traits(SessionNaming::Role role) {
  CommandTraits t = waits_on(role == SessionNaming::Role::Closes ? CallWait::Quick : CallWait::Server);
  t.session = SessionNaming{"s", role, session_id_arg, "fechada antes de começar",
                            role == SessionNaming::Role::Closes ? session_id_args : nullptr};
  if (role == SessionNaming::Role::Opens) t.session->runs = Sessions::runs;
  if (role == SessionNaming::Role::Closes)
    t.on_receive = [](const Json& args) -> std::shared_ptr<void> {
      Sessions::sessions().note("received close " + session_id_arg(args));
      return nullptr;
    };
  return t;
}

class BridgeTest : public ::testing::Test {
 protected:
  TempDir dir{"bridge"};
  HeadlessShell shell{dir / "data", dir / "home"};
  Dispatcher dispatcher;
  Page page;
  std::vector<std::string> ops_called;

  void SetUp() override {
    dispatcher.add_now("echo", [](Invocation& inv) -> CmdResult { return inv.args(); });
    dispatcher.add_task("stream", stream_task);
    dispatcher.add_task("keep", keep_task);
    dispatcher.add_task("output", output_task);
    dispatcher.add_task("hold", hold_task);
    dispatcher.add_task("big", big_task);
    dispatcher.add_task("hold_quick", hold_task, waits_on(CallWait::Quick));
    dispatcher.add_task("open", open_task, session_traits(SessionNaming::Role::Opens));
    dispatcher.add_task("close", close_task, session_traits(SessionNaming::Role::Closes));
    {
      std::lock_guard lk(Sessions::sessions().mutex);
      Sessions::sessions().running.clear();
      Sessions::sessions().done.clear();
    }
    holds().started.clear();
    holds().released = 0;
  }
  void TearDown() override {
    holds().released = INT_MAX;  // no call outlives its test
    EXPECT_TRUE(eventually([] { return holds().running.load() == 0; }));
    settle();
  }

  std::shared_ptr<Bridge> make(bool binary, std::string key = {}) {
    auto ops = [this](const std::string& op, const Json& args, std::function<void(CmdResult)> done) {
      ops_called.push_back(op);
      done(Json{{"op", op}});
    };
    return std::make_shared<Bridge>("main", dispatcher, page.transport(binary), ops, std::move(key));
  }
  // Page messages arrive on the interface thread.
  void send(const std::shared_ptr<Bridge>& b, const std::string& text) {
    shell.run_on_ui([&] { b->on_message(text); });
  }
  void settle() {
    shell.run_on_ui([] {});
  }
  void send_holds(const std::shared_ptr<Bridge>& b, int from, int to) {
    for (int n = from; n < to; ++n)
      send(b, json::dump_compact(Json{{"t", "invoke"}, {"id", n}, {"cmd", "hold"}, {"args", {{"n", n}}}}));
  }
  // Until the started long calls are `n` (and stay so once the interface thread has caught up).
  void await_started(size_t n) {
    ASSERT_TRUE(eventually([&] { return holds().started_now().size() >= n; }));
    settle();
    EXPECT_EQ(holds().started_now().size(), n);
  }
};

}  // namespace

TEST_F(BridgeTest, RepliesToInvokeAndOperations) {
  auto b = make(false);
  send(b, R"({"t":"invoke","id":1,"cmd":"echo","args":{"a":[1,2]}})");
  EXPECT_EQ(page.reply(1)["ok"], Json::parse(R"({"a":[1,2]})"));
  send(b, R"({"t":"invoke","id":2,"cmd":"Echo","args":{}})");
  EXPECT_EQ(page.reply(2)["err"], "Command Echo not found");
  send(b, R"({"t":"invoke","id":3,"cmd":"echo"})");  // no args: an empty object
  EXPECT_EQ(page.reply(3)["ok"], Json::object());

  send(b, R"({"t":"op","id":4,"op":"clipboard.writeText","args":{"text":"x"}})");
  EXPECT_EQ(page.reply(4)["ok"]["op"], "clipboard.writeText");
  send(b, R"({"t":"op","id":5,"op":"window.setTitle","args":{}})");
  EXPECT_EQ(page.reply(5)["err"], "Erro do shell: a operação `window.setTitle` não é permitida na janela main");
  EXPECT_EQ(ops_called, std::vector<std::string>{"clipboard.writeText"});
}

TEST_F(BridgeTest, AnAnswerWrittenAsTextIsRepliedAsTheTreeWouldBe) {
  // The arguments written back as text, piece by piece, the way a big listing is answered.
  dispatcher.add_now("written", [](Invocation& inv) -> CmdResult {
    json::CompactWriter w;
    w.raw(R"({"args":)");
    w.value(inv.args());
    w.raw("}");
    return written_answer(w.take());
  });
  auto b = make(false);
  send(b, R"({"t":"invoke","id":9,"cmd":"written","args":{"nome":"a\"b\\ ç","n":[1,null,true]}})");
  EXPECT_EQ(page.reply(9)["ok"], Json::parse(R"({"args":{"nome":"a\"b\\ ç","n":[1,null,true]}})"));
  std::lock_guard lk(page.mutex);
  EXPECT_EQ(page.raw.back(), R"({"t":"reply","id":9,"ok":{"args":{"nome":"a\"b\\ ç","n":[1,null,true]}}})");
}

TEST_F(BridgeTest, ChannelMessagesKeepTheirOrder) {
  for (bool binary : {false, true}) {
    page.texts.clear();
    page.binaries.clear();
    auto b = make(binary);
    send(b, R"({"t":"invoke","id":7,"cmd":"stream","args":{"onEvent":{"__channel":42}}})");
    EXPECT_EQ(page.reply(7)["ok"], "streamed");
    settle();
    // Everything sent before the answer is delivered before it, once, in order.
    std::lock_guard lk(page.mutex);
    std::vector<int> json_seen, bytes_seen;
    bool replied = false;
    for (auto& m : page.texts) {
      if (m["t"] == "reply") {
        replied = true;
        continue;
      }
      ASSERT_FALSE(replied) << "a channel message came after the answer";
      ASSERT_EQ(m["t"], "chan");
      ASSERT_EQ(m["ch"], 42);
      if (m.contains("bytes")) {
        auto bytes = *base64_decode(m["bytes"].get<std::string>());
        bytes_seen.push_back(bytes[0] | (bytes[1] << 8));
      } else {
        json_seen.push_back(m["msg"]["n"].get<int>());
      }
    }
    for (auto& [ch, bytes] : page.binaries) {
      EXPECT_EQ(ch, 42u);
      bytes_seen.push_back(bytes[0] | (bytes[1] << 8));
    }
    std::vector<int> json_expected, bytes_expected;
    for (int i = 0; i < 1000; ++i) (i % 3 == 2 ? bytes_expected : json_expected).push_back(i);
    EXPECT_EQ(json_seen, json_expected) << "binary=" << binary;
    EXPECT_EQ(bytes_seen, bytes_expected) << "binary=" << binary;
    if (!binary) {
      // Interleaved as sent.
      int n = 0;
      for (auto& m : page.texts) {
        if (m["t"] != "chan") continue;
        int got = m.contains("bytes") ? [&] {
          auto bytes = *base64_decode(m["bytes"].get<std::string>());
          return bytes[0] | (bytes[1] << 8);
        }()
                                      : m["msg"]["n"].get<int>();
        EXPECT_EQ(got, n++);
      }
    }
  }
}

TEST_F(BridgeTest, EventsReachThePageOnlyWhileItListens) {
  auto b = make(false);
  b->emit("app://open-connection", Json("before"));
  send(b, R"({"t":"listen","event":"app://open-connection"})");
  b->emit("app://open-connection", Json("one"));
  b->emit("tunnel://status", Json("other event"));
  send(b, R"({"t":"unlisten","event":"app://open-connection"})");
  b->emit("app://open-connection", Json("after"));
  settle();
  auto events = page.of_type("event");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["event"], "app://open-connection");
  EXPECT_EQ(events[0]["payload"], "one");

  // A page that went away gets nothing more, answers included.
  send(b, R"({"t":"listen","event":"x"})");
  b->detach();
  b->emit("x", Json(1));
  send(b, R"({"t":"invoke","id":9,"cmd":"echo","args":{}})");
  settle();
  EXPECT_TRUE(page.of_type("event").size() == 1u);
  EXPECT_TRUE(page.of_type("reply").empty());
}

TEST_F(BridgeTest, OnlyMessagesWithTheKeyReachTheCore) {
  auto b = make(false, "k3y");
  send(b, R"({"t":"invoke","id":1,"cmd":"echo","args":{}})");
  send(b, R"({"t":"invoke","id":2,"cmd":"echo","args":{},"k":"wrong"})");
  send(b, R"({"t":"invoke","id":3,"cmd":"echo","args":{},"k":"k3"})");
  send(b, R"({"t":"op","id":4,"op":"clipboard.readText","k":"k3yy"})");
  send(b, R"({"t":"invoke","id":5,"cmd":"echo","args":{"ok":true},"k":"k3y"})");
  EXPECT_EQ(page.reply(5)["ok"]["ok"], true);
  EXPECT_EQ(page.of_type("reply").size(), 1u);
  EXPECT_TRUE(ops_called.empty());
}

// Built where the thread-role checks are on (lib/thread_role.hpp), as in the sanitizer build.
#if !defined(NDEBUG) || defined(SKARVEL_THREAD_CHECKS)
TEST_F(BridgeTest, PageMessagesAreForTheInterfaceThreadOnly) {
  auto b = make(false);
  send(b, R"({"t":"invoke","id":1,"cmd":"echo","args":{}})");
  EXPECT_EQ(page.reply(1)["ok"], Json::object());
  // This test's own thread is not the interface thread: nothing reaches the core.
  EXPECT_THROW(b->on_message(R"({"t":"invoke","id":2,"cmd":"echo","args":{}})"), FatalError);
  settle();
  EXPECT_EQ(page.of_type("reply").size(), 1u);
}
#endif

TEST_F(BridgeTest, BrokenMessagesAreDropped) {
  auto b = make(false);
  for (const char* text : {"", "not json", "[]", "5", R"({"t":5})", R"({"t":"invoke","id":-1,"cmd":"echo"})",
                           R"({"t":"invoke","id":"1","cmd":"echo"})", R"({"t":"invoke","cmd":"echo"})",
                           R"({"t":"op","id":1.5,"op":"clipboard.readText"})", R"({"t":"listen","event":7})",
                           R"({"t":"invoke","id":1,"cmd":7})", R"({"t":"invoke","id":2,"cmd":"stream","args":{"onEvent":{"__channel":-1}}})",
                           R"({"t":"invoke","id":3,"cmd":"stream","args":{"onEvent":{"__channel":99999999999}}})"})
    send(b, text);
  // A command with a bad channel answers an argument error; a non-text command name is unknown.
  EXPECT_EQ(page.reply(1)["err"], "Command  not found");
  EXPECT_EQ(page.reply(2)["err"],
            "invalid args `onEvent` for command `stream`: invalid type: map, expected a channel reference");
  EXPECT_EQ(page.reply(3)["err"],
            "invalid args `onEvent` for command `stream`: invalid type: map, expected a channel reference");
  settle();
  EXPECT_EQ(page.of_type("reply").size(), 3u);
}

TEST_F(BridgeTest, EveryMessageWhoseIdCanBeReadIsAnswered) {
  auto b = make(false);
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string invalid = "Erro do shell: mensagem inválida da página: ";
  struct Case {
    const char* what;
    std::string text;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"deep args", R"({"t":"invoke","id":1,"cmd":"echo","args":)" + deep + "}",
       invalid + "JSON inválido: recursion limit exceeded"},
      {"huge", R"({"t":"invoke","id":2,"cmd":"echo","args":")" + std::string(limits::kBridgeMessageBytes, 'a') + "\"}",
       invalid + std::to_string(limits::kBridgeMessageBytes + 44) + " bytes, acima do limite de " +
           std::to_string(limits::kBridgeMessageBytes) + " bytes"},
      {"beyond a double", R"({"t":"invoke","id":3,"cmd":"echo","args":{"n":1e400}})",
       invalid + "JSON inválido: number out of range at line 1 column 51"},
      {"NUL after the value", std::string(R"({"t":"invoke","id":4,"cmd":"echo"})") + std::string(1, '\0') + "x",
       invalid + "JSON inválido: trailing characters at line 1 column 35"},
      {"text after the value", R"({"t":"invoke","id":5,"cmd":"echo"} {})", ""},
      {"unknown kind", R"({"t":"invoke!","id":6})", invalid + "tipo `t` desconhecido"},
      {"no kind", R"({"id":7})", invalid + "tipo `t` desconhecido"},
  };
  for (const auto& c : cases) send(b, c.text);
  for (size_t i = 0; i < cases.size(); ++i) {
    Json r = page.reply(i + 1);
    ASSERT_TRUE(r.contains("err")) << cases[i].what << ": " << r.dump();
    if (!cases[i].err.empty()) {
      EXPECT_EQ(r["err"], cases[i].err) << cases[i].what;
    }
    else EXPECT_EQ(r["err"].get<std::string>().rfind(invalid + "JSON inválido: ", 0), 0u) << r["err"];
  }
  // Ids the page cannot have given are not answered (a notice goes to standard error instead).
  for (const char* text : {R"({"t":"invoke","id":9007199254740993,"cmd":"echo"})",
                           R"({"t":"invoke","id":18446744073709551616,"cmd":"echo"})",
                           R"({"t":"invoke","id":null,"cmd":"echo"})", R"({"t":"invoke","id":[8],"cmd":"echo"})"})
    send(b, text);
  send(b, R"({"t":"invoke","id":9007199254740992,"cmd":"echo"})");
  EXPECT_EQ(page.reply(9007199254740992u)["ok"], Json::object());
  settle();
  EXPECT_EQ(page.of_type("reply").size(), cases.size() + 1);
}

TEST_F(BridgeTest, ABrokenMessageIsAnsweredOnlyWithTheKey) {
  auto b = make(false, "k3y");
  send(b, R"({"t":"invoke","id":1,"cmd":"echo","k":"k3y","args":{"n":1e400}})");
  send(b, R"({"t":"invoke","id":2,"cmd":"echo","k":"other","args":{"n":1e400}})");
  send(b, R"({"t":"invoke","id":3,"cmd":"echo","args":{"n":1e400}})");
  send(b, R"({"t":"invoke","id":4,"cmd":"echo","k":"k3y"})");
  EXPECT_TRUE(page.reply(1).contains("err"));
  EXPECT_EQ(page.reply(4)["ok"], Json::object());
  EXPECT_EQ(page.of_type("reply").size(), 2u);
}

// Output written in place into the message text reaches the page as the very text of the same event
// sent as a JSON value, in order, one message each.
TEST_F(BridgeTest, OutputEventsWrittenInPlaceAreTheTextOfTheirJson) {
  auto b = make(false);
  send(b, R"({"t":"invoke","id":3,"cmd":"output","args":{"onEvent":{"__channel":77}}})");
  ASSERT_EQ(page.reply(3)["ok"], Json(nullptr));
  std::lock_guard lk(page.mutex);
  auto pieces = output_pieces();
  ASSERT_EQ(page.raw.size(), pieces.size() * 2 + 1);
  for (size_t i = 0; i < pieces.size(); ++i) {
    const std::string& in_place = page.raw[2 * i];
    EXPECT_EQ(in_place, page.raw[2 * i + 1]) << "piece " << i;
    const Json& m = page.texts[2 * i];
    EXPECT_EQ(m["ch"], 77);
    EXPECT_EQ(m["msg"]["type"], "data");
    EXPECT_EQ(base64_decode(m["msg"]["data"].get<std::string>()), pieces[i]) << "piece " << i;
  }
}

// A channel's backlog counts what waits for the interface thread: it grows while that thread is busy,
// falls to nothing once the page has taken the messages (this transport's page takes each at once) or
// the page went away, and the calls waiting for room run then.
TEST_F(BridgeTest, ChannelBacklogCountsWhatWaitsForTheInterfaceThread) {
  for (bool detach : {false, true}) {
    auto b = make(false);
    send(b, R"({"t":"invoke","id":9,"cmd":"keep","args":{"onEvent":{"__channel":5}}})");
    ASSERT_EQ(page.reply(9)["ok"], Json(nullptr));
    PageChannelPtr ch = kept_channel();
    ASSERT_TRUE(ch);
    EXPECT_EQ(ch->backlog(), 0u);

    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    shell.post_ui([released] { released.wait(); });  // the interface thread is busy
    for (int i = 0; i < 100; ++i) ch->send(Json{{"n", i}, {"pad", std::string(1000, 'x')}});
    EXPECT_GT(ch->backlog(), 100u * 1000);
    std::atomic<bool> room{false};
    ch->when_backlog_at_most(0, [&room] { room = true; });
    EXPECT_FALSE(room.load());
    if (detach) b->detach();
    release.set_value();
    settle();
    EXPECT_EQ(ch->backlog(), 0u);
    EXPECT_TRUE(room.load());
    bool now = false;
    ch->when_backlog_at_most(0, [&now] { now = true; });
    EXPECT_TRUE(now);
    EXPECT_EQ(page.of_type("chan").size(), detach ? 0u : 100u);
    page.texts.clear();
    kept_channel().reset();
  }
}

// A transport holds each message's share until the page took the message: the backlog lasts past the
// hand-off, falls as the page takes messages, and its waiting calls run only then; a page that went
// away meanwhile takes nothing more, and what its transport held is dropped with it.
TEST_F(BridgeTest, ChannelBacklogLastsUntilThePageTookTheMessage) {
  for (bool binary : {false, true}) {
    auto b = make(binary);
    send(b, R"({"t":"invoke","id":9,"cmd":"keep","args":{"onEvent":{"__channel":5}}})");
    ASSERT_EQ(page.reply(9)["ok"], Json(nullptr));
    PageChannelPtr ch = kept_channel();
    ASSERT_TRUE(ch);
    shell.run_on_ui([&] { page.holding = true; });
    for (int i = 0; i < 10; ++i) {
      if (binary) ch->send_bytes(std::vector<uint8_t>(1000, uint8_t(i)));
      else ch->send(Json{{"n", i}, {"pad", std::string(1000, 'x')}});
    }
    settle();
    size_t handed = ch->backlog();
    EXPECT_GE(handed, 10u * 1000) << "the transport has every message, the page none";
    std::atomic<bool> room{false};
    ch->when_backlog_at_most(handed / 2, [&room] { room = true; });
    std::vector<BacklogShare> shares;
    shell.run_on_ui([&] { shares = std::move(page.held); page.held.clear(); page.holding = false; });
    ASSERT_EQ(shares.size(), 10u);
    for (size_t i = 0; i < 4; ++i) shares[i].drop();
    EXPECT_FALSE(room.load());
    EXPECT_LT(ch->backlog(), handed);
    shares[4].drop();
    EXPECT_TRUE(room.load()) << "half the messages taken";
    b->detach();
    EXPECT_GT(ch->backlog(), 0u);  // the transport still holds the rest
    shares.clear();                // ...until it lets them go
    EXPECT_EQ(ch->backlog(), 0u);
    page.texts.clear();
    page.binaries.clear();
    kept_channel().reset();
  }
}

// Past the long calls a page may run at once, the start of more waits in the order they came, while
// commands that answer at once, shell operations and refusals are answered as they come; waiting
// calls start as others end.
TEST_F(BridgeTest, CommandsThatAnswerAtOnceGoBeforeLongCallsThatWait) {
  auto b = make(false);
  const int limit = int(limits::kBridgeCallsInFlight);
  send_holds(b, 0, limit + 20);
  await_started(limit);
  send(b, R"({"t":"invoke","id":1000,"cmd":"echo","args":{"typed":"x"}})");
  send(b, R"({"t":"invoke","id":1001,"cmd":"no_such"})");
  send(b, R"({"t":"op","id":1002,"op":"window.setTitle"})");
  send(b, R"({"t":"op","id":1003,"op":"clipboard.writeText","args":{"text":"x"}})");
  EXPECT_EQ(page.reply(1000)["ok"]["typed"], "x");
  EXPECT_TRUE(page.reply(1001).contains("err"));
  EXPECT_TRUE(page.reply(1002).contains("err"));
  EXPECT_EQ(page.reply(1003)["ok"]["op"], "clipboard.writeText") << "shell operations do not wait";
  EXPECT_EQ(page.of_type("reply").size(), 4u) << "no long call ended";

  auto first = [](int n) {
    std::vector<int> v(size_t(n), 0);
    for (int i = 0; i < n; ++i) v[size_t(i)] = i;
    return v;
  };
  auto started_sorted = [] {
    auto v = holds().started_now();
    std::sort(v.begin(), v.end());
    return v;
  };
  holds().released = 10;  // ten end: the first ten that waited start
  await_started(size_t(limit) + 10);
  EXPECT_EQ(started_sorted(), first(limit + 10));
  holds().released = INT_MAX;
  await_started(size_t(limit) + 20);
  for (int n = 0; n < limit + 20; ++n) EXPECT_EQ(page.reply(uint64_t(n))["ok"]["n"], n);
}

// A page held by the answers it has not taken: the bridge keeps one resume however often it is
// asked, runs it once on the interface thread when the page has taken them, and lets it go with the
// bridge.
TEST_F(BridgeTest, AHeldPageIsResumedOnceAndItsResumeGoesWithTheBridge) {
  auto b = make(false);
  auto token = std::make_shared<int>(0);  // what the transport's resume holds
  std::atomic<int> resumed{0};
  auto ask = [&] {
    bool held = false;
    shell.run_on_ui([&] {
      held = b->input_held([token, &resumed, this] {
        EXPECT_TRUE(shell.on_ui_thread());
        ++resumed;
      });
    });
    return held;
  };
  auto answers_not_taken = [&](uint64_t id) {
    shell.run_on_ui([&] { page.holding = true; });
    send(b, json::dump_compact(Json{{"t", "invoke"}, {"id", id}, {"cmd", "big"},
                                    {"args", {{"bytes", limits::kBridgeAnswerBytesWaiting + 1}}}}));
    ASSERT_TRUE(page.reply(id).contains("ok"));
  };
  auto page_takes_them = [&] {
    std::vector<BacklogShare> shares;
    shell.run_on_ui([&] {
      shares = std::move(page.held);
      page.held.clear();
      page.holding = false;
    });
  };
  EXPECT_FALSE(ask()) << "nothing waits for the page";
  answers_not_taken(1);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(ask());
  EXPECT_EQ(token.use_count(), 2) << "one resume kept, not one per question";
  EXPECT_EQ(resumed.load(), 0);

  page_takes_them();
  EXPECT_TRUE(eventually([&] { return resumed.load() == 1; }));
  settle();
  EXPECT_EQ(resumed.load(), 1);
  EXPECT_EQ(token.use_count(), 1);

  answers_not_taken(2);
  EXPECT_TRUE(ask());
  std::weak_ptr<int> kept = token;
  token.reset();
  b.reset();
  EXPECT_TRUE(kept.expired()) << "the resume outlived the bridge";
  page_takes_them();
  settle();
  EXPECT_EQ(resumed.load(), 1);
}

// Held calls are bounded in each lane by their number and by their bytes, and never hold the page's
// reading: past its lane's bound a call is refused with a text that says so, while calls of another
// lane are still held (two lanes that together pass the bound, neither alone, refuse nothing) and
// the held calls start once the running ones end. Far fewer than limits::kBridgeParkedCalls calls of
// almost 1 MiB each are held while they add up to less than limits::kBridgeParkedBytes, and the one
// that takes them past it too; limits::kBridgeParkedCalls small ones fill a lane by their number.
TEST_F(BridgeTest, HeldCallsPastTheirLanesBoundAreRefusedAndThePageIsReadOn) {
  dispatcher.add_task("hold_local", hold_task, waits_on(CallWait::Local));
  dispatcher.add_task("hold_user_disk", hold_task, waits_on(CallWait::UserDisk));
  const size_t mib = 1024 * 1024;
  const size_t big_calls = limits::kBridgeParkedBytes / mib;  // whose texts stay just below the bound
  ASSERT_LT(big_calls + 1, limits::kBridgeParkedCalls);
  struct Case {
    const char* name;
    const char* cmd;    // of the lane filled
    const char* other;  // of another lane, every other call (none: null)
    size_t calls;       // sent past the places that run
    size_t pad;
    const char* refused;  // the kind of calls the last one's refusal names (not refused: null)
  } cases[] = {
      {"one lane by bytes", "hold", nullptr, big_calls + 2, mib - 1024, "que esperam um servidor"},
      {"two lanes by bytes", "hold", "hold_local", big_calls + 2, mib - 1024, nullptr},
      {"one lane by number", "hold", nullptr, limits::kBridgeParkedCalls + 1, 0, "que esperam um servidor"},
      {"two lanes by number", "hold", "hold_local", 2 * (limits::kBridgeParkedCalls - 56), 0, nullptr},
      {"the user's disk by number", "hold_user_disk", nullptr, limits::kBridgeParkedCalls + 1, 0,
       "que esperam um disco do usuário"},
      {"the user's disk and a server by number", "hold_user_disk", "hold", 2 * (limits::kBridgeParkedCalls - 56), 0,
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = make(false);
    // Every place of the lanes taken: what comes next waits.
    int n = 0;
    auto send_call = [&](const char* cmd, int id, size_t pad = 0) {
      Json args = {{"n", id}};
      if (pad) args["pad"] = std::string(pad, 'p');
      send(b, json::dump_compact(Json{{"t", "invoke"}, {"id", id}, {"cmd", cmd}, {"args", args}}));
    };
    for (const auto& [cmd, in_flight] : {std::pair{"hold", limits::kBridgeCallsInFlight},
                                      std::pair{"hold_local", limits::kBridgeLocalCallsInFlight},
                                      std::pair{"hold_user_disk", limits::kBridgeUserDiskCallsInFlight}})
      for (size_t i = 0; i < in_flight; ++i) send_call(cmd, n++);
    const size_t places = size_t(n);
    await_started(places);
    for (size_t i = 0; i < c.calls; ++i) send_call(c.other && i % 2 ? c.other : c.cmd, 1000 + int(i), c.pad);
    bool held = true;
    shell.run_on_ui([&] { held = b->input_held([] {}); });
    EXPECT_FALSE(held) << "held calls held the page's reading";
    send(b, R"({"t":"invoke","id":2,"cmd":"echo"})");
    EXPECT_EQ(page.reply(2)["ok"], Json::object());
    const int last = 1000 + int(c.calls) - 1;
    // Refusals are answered at once: none came but the last one's where it passes its lane's bound.
    for (auto& r : page.of_type("reply"))
      ASSERT_TRUE(!r.contains("err") || (c.refused && r["id"] == last)) << r.dump();
    if (c.refused) {
      Json r = page.reply(uint64_t(last));
      EXPECT_EQ(r["err"], "Erro do shell: chamadas " + std::string(c.refused) + " demais aguardando a vez (até " +
                              std::to_string(limits::kBridgeParkedCalls) + " ou " +
                              std::to_string(limits::kBridgeParkedBytes >> 20) + " MiB); esta foi recusada")
          << r.dump();
    }
    holds().released = INT_MAX;  // everything ends, the held calls start
    const size_t all = places + c.calls - (c.refused ? 1 : 0);
    EXPECT_TRUE(eventually([&] { return holds().started_now().size() == all && holds().running.load() == 0; },
                           std::chrono::seconds(30)));
    for (int id = 1000; id < last; ++id) EXPECT_TRUE(page.reply(uint64_t(id)).contains("ok")) << id;
    settle();
    holds().started.clear();
    holds().released = 0;
    shell.run_on_ui([&] {
      std::lock_guard lk(page.mutex);
      page.texts.clear();
      page.raw.clear();
    });
  }
}

// A close is never refused past its lane's bound while what it ends exists, and is carried out whole:
// the quick lane full (its places taken, limits::kBridgeParkedCalls parked behind them), a close of a
// session the page opened is taken and waits its turn, then ends the session when the lane drains or
// when the page goes first. A close of nothing the page has, or of a session whose close already waits,
// is refused before anything of it is done (its receipt never made).
TEST_F(BridgeTest, AClosePastItsLanesBoundIsTakenAndCarriedOutWhole) {
  for (const char* way : {"the lane drains", "the page goes"}) {
    SCOPED_TRACE(way);
    auto b = make(false);
    send(b, json::dump_compact(call_message(1, "open", {{"sessionId", "a"}})));
    ASSERT_TRUE(page.reply(1).contains("ok"));
    const int quick = int(limits::kBridgeQuickCallsInFlight), parked = int(limits::kBridgeParkedCalls);
    for (int n = 10; n < 10 + quick + parked; ++n)
      send(b, json::dump_compact(call_message(n, "hold_quick", {{"n", n}})));
    await_started(size_t(quick));
    send(b, json::dump_compact(call_message(2, "close", {{"sessionId", "a"}})));
    send(b, json::dump_compact(call_message(3, "close", {{"sessionId", "a"}})));
    send(b, json::dump_compact(call_message(4, "close", {{"sessionId", "nunca"}})));
    const std::string refused = "Erro do shell: chamadas rápidas demais aguardando a vez (até " +
                                std::to_string(limits::kBridgeParkedCalls) + " ou " +
                                std::to_string(limits::kBridgeParkedBytes >> 20) + " MiB); esta foi recusada";
    EXPECT_EQ(page.reply(3)["err"], refused);
    EXPECT_EQ(page.reply(4)["err"], refused);
    settle();
    EXPECT_EQ(Sessions::sessions().done_now(), std::vector<std::string>{"received close a"});
    EXPECT_TRUE(page.of_type("reply").size() == 3u) << "the close taken was answered before its turn";

    if (std::string(way) == "the page goes") shell.run_on_ui([&] { b->detach(); });
    holds().released = INT_MAX;
    if (std::string(way) == "the lane drains") {
      EXPECT_TRUE(page.reply(2).contains("ok")) << page.reply(2).dump();
    }
    EXPECT_TRUE(eventually([] { return !Sessions::runs("a"); })) << "the session taken a close runs on";
    EXPECT_TRUE(eventually([] { return holds().running.load() == 0; }));
    settle();
    EXPECT_EQ(Sessions::sessions().done_now(), (std::vector<std::string>{"received close a", "closed a"}));
    shell.run_on_ui([&] { b->detach(); });
    settle();
    EXPECT_EQ(Sessions::sessions().done_now().size(), 2u) << "a session closed was ended again with its page";
    holds().started.clear();
    holds().released = 0;
    {
      std::lock_guard lk(Sessions::sessions().mutex);
      Sessions::sessions().done.clear();
    }
    shell.run_on_ui([&] {
      std::lock_guard lk(page.mutex);
      page.texts.clear();
      page.raw.clear();
    });
  }
}

// The page's list of its sessions holds what it opened and still runs: an opening that failed leaves
// it when it answers, and a session that ended by itself is not ended again when the page goes, however
// many came and went before; those that run and the openings under way end with the page.
TEST_F(BridgeTest, ThePagesSessionsLeaveItsListWhenTheirOpeningFailsOrTheyEnd) {
  auto b = make(false);
  const int failed = 2000;
  for (int n = 0; n < failed; ++n) {
    send(b, json::dump_compact(call_message(n, "open", {{"sessionId", "falhou-" + std::to_string(n)}, {"fail", true}})));
    if (n % 100 == 99) {
      ASSERT_TRUE(page.reply(uint64_t(n)).contains("err"));
    }
  }
  for (int n = 0; n < 300; ++n) {
    std::string id = "terminou-" + std::to_string(n);
    send(b, json::dump_compact(call_message(10000 + n, "open", {{"sessionId", id}})));
    ASSERT_TRUE(page.reply(uint64_t(10000 + n)).contains("ok"));
    std::lock_guard lk(Sessions::sessions().mutex);
    Sessions::sessions().running.erase(id);  // ended by itself
  }
  send(b, json::dump_compact(call_message(20000, "open", {{"sessionId", "roda"}})));
  ASSERT_TRUE(page.reply(20000).contains("ok"));
  // An opening of a running session's id that fails leaves the session listed; one under way is listed.
  send(b, json::dump_compact(call_message(20001, "open", {{"sessionId", "roda"}, {"fail", true}})));
  ASSERT_TRUE(page.reply(20001).contains("err"));
  send_holds(b, 30000, 30000 + int(limits::kBridgeCallsInFlight));
  await_started(limits::kBridgeCallsInFlight);
  send(b, json::dump_compact(call_message(20002, "open", {{"sessionId", "esperando"}})));
  settle();
  shell.run_on_ui([&] { b->detach(); });
  EXPECT_TRUE(eventually([] { return Sessions::sessions().done_now().size() >= 4; }));
  settle();
  auto done = Sessions::sessions().done_now();
  std::sort(done.begin(), done.end());
  EXPECT_EQ(done, (std::vector<std::string>{"closed esperando", "closed roda", "received close esperando",
                                            "received close roda"}));
}

// Answers waiting for the page past their bound: no long call starts and the page is held (commands
// that answer at once still are answered) until the page has taken them.
TEST_F(BridgeTest, AnswersWaitingPastTheirBoundHoldLongCallsUntilThePageTakesThem) {
  auto b = make(false);
  shell.run_on_ui([&] { page.holding = true; });
  send(b, json::dump_compact(Json{{"t", "invoke"}, {"id", 1}, {"cmd", "big"},
                                  {"args", {{"bytes", limits::kBridgeAnswerBytesWaiting + 1}}}}));
  ASSERT_TRUE(page.reply(1).contains("ok"));
  send_holds(b, 10, 13);
  send(b, R"({"t":"invoke","id":2,"cmd":"echo"})");
  EXPECT_EQ(page.reply(2)["ok"], Json::object());
  settle();
  EXPECT_TRUE(holds().started_now().empty());
  std::atomic<int> resumed{0};
  bool held = false;
  shell.run_on_ui([&] { held = b->input_held([&resumed] { ++resumed; }); });
  EXPECT_TRUE(held);

  std::vector<BacklogShare> shares;
  shell.run_on_ui([&] {
    shares = std::move(page.held);
    page.held.clear();
    page.holding = false;
  });
  shares.clear();  // the page took its answers
  await_started(3);
  EXPECT_TRUE(eventually([&] { return resumed.load() == 1; }));
}

// Names the page sends are quoted cut in their errors, before a character that would not fit.
TEST_F(BridgeTest, NamesFromThePageAreCutInTheirErrors) {
  auto b = make(false);
  std::string accents = "x";
  for (int i = 0; i < 100; ++i) accents += "é";
  struct Case {
    std::string name;
    std::string quoted;
  } cases[] = {
      {std::string(1u << 20, 'a'), std::string(limits::kQuotedNameBytes, 'a') + "…"},
      {accents, accents.substr(0, limits::kQuotedNameBytes - 1) + "…"},
      {std::string(limits::kQuotedNameBytes, 'c'), std::string(limits::kQuotedNameBytes, 'c')},
  };
  uint64_t id = 1;
  for (const auto& c : cases) {
    send(b, json::dump_compact(Json{{"t", "invoke"}, {"id", id}, {"cmd", c.name}}));
    EXPECT_EQ(page.reply(id++)["err"], "Command " + c.quoted + " not found");
    send(b, json::dump_compact(Json{{"t", "op"}, {"id", id}, {"op", c.name}}));
    EXPECT_EQ(page.reply(id++)["err"], "Erro do shell: a operação `" + c.quoted + "` não é permitida na janela main");
  }
}

// A message cut off inside a password: neither its answer nor the notice of one without an id
// quotes the password; both name the fault and its place.
TEST_F(BridgeTest, AMessageThatCannotBeReadIsNeverQuoted) {
  auto b = make(false);
  const std::string secret = "Xp4ss-d0-c0fre";
  std::string log = standard_error_of([&] {
    send(b, R"({"t":"invoke","id":1,"cmd":"vault_unlock","args":{"password":")" + secret);
    send(b, R"({"t":"invoke","cmd":"vault_unlock","args":{"password":")" + secret);
    send(b, R"({"t":"invoke","cmd":"vault_unlock","args":{"password":")" + secret + "\\q\"}}");
    settle();
  });
  Json r = page.reply(1);
  ASSERT_TRUE(r.contains("err")) << r.dump();
  EXPECT_EQ(r["err"], "Erro do shell: mensagem inválida da página: JSON inválido: syntax error while parsing value - "
                      "invalid string: missing closing quote at line 1 column 77");
  EXPECT_EQ(log.find(secret.substr(1)), std::string::npos) << log;
  EXPECT_NE(log.find("missing closing quote at line 1 column 70; sem id legível"), std::string::npos) << log;
  EXPECT_NE(log.find("forbidden character after backslash at line 1 column 71"), std::string::npos) << log;
}

// The scan of this process's memory means nothing where freed memory waits in a quarantine, or where a
// sanitizer's shadow makes it outlast a test.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SKARVEL_UNDER_TSAN 1
#endif
#endif
#if !defined(SKARVEL_UNDER_ASAN) && !defined(SKARVEL_UNDER_TSAN) && !defined(__SANITIZE_THREAD__)

// An answer that comes after its page went is dropped wiped: it may carry a secret (a text read from
// the clipboard). A long call is answered with its arguments once the test lets it end, after the
// page detached. A first round with another secret binds every function on the way beforehand (the
// dynamic linker's resolver would keep the registers of a first call on a stack).
TEST_F(BridgeTest, AnAnswerDroppedAfterThePageWentLeavesNoCopy) {
  for (char which : {'a', 'b'}) {
    SCOPED_TRACE(which);
    const int n = which - 'a';
    auto b = make(false);
    const SecretOfParts secret{{"resp", "osta-", "secreta-", "Qx7k2", "Zm9Lr-", "wq4Vt", "8e-Hj3Pn-"}, which};
    std::string message = R"({"t":"invoke","id":)" + std::to_string(n) + R"(,"cmd":"hold","args":{"n":)" +
                          std::to_string(n) + R"(,"texto":")";
    secret.each([&](char c) { message += c; });
    message += R"("}})";
    send(b, message);
    wipe(message);
    await_started(size_t(n + 1));
    shell.run_on_ui([&] { b->detach(); });
    holds().released = n + 1;
    ASSERT_TRUE(eventually([] { return holds().running.load() == 0; }));
    settle();
    EXPECT_TRUE(page.of_type("reply").empty());
    b.reset();
    if (which == 'a') continue;
    auto found = copies_in_memory(::getpid(), [&](char* needle) { return secret.fill_tail(needle); });
    EXPECT_TRUE(found.empty()) << found.size() << " copies of the answer's secret, the first at "
                               << (found.empty() ? "" : found.front());
  }
}

// A channel message still on its way when the page goes is dropped wiped: a terminal's output may be
// a secret (a password echoed, a key printed). The interface thread is held while the message is
// posted and the page detaches, then let go.
TEST_F(BridgeTest, AChannelMessageDroppedUnsentLeavesNoCopy) {
  for (char which : {'a', 'b'}) {
    SCOPED_TRACE(which);
    auto b = make(false);
    const int call = which == 'a' ? 9 : 10;
    send(b, R"({"t":"invoke","id":)" + std::to_string(call) + R"(,"cmd":"keep","args":{"onEvent":{"__channel":5}}})");
    ASSERT_EQ(page.reply(uint64_t(call))["ok"], Json(nullptr));
    PageChannelPtr ch = kept_channel();
    ASSERT_TRUE(ch);
    const SecretOfParts secret{{"saida", "-do-", "terminal-", "Qx7k2", "Zm9Lr-", "wq4Vt", "8e-Hj3Pn-"}, which};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    shell.post_ui([released] { released.wait(); });  // the interface thread is busy
    std::string text;
    secret.each([&](char c) { text += c; });
    Json message = {{"type", "data"}, {"text", text}};
    wipe(text);
    ch->send(message);
    wipe(message);
    b->detach();
    release.set_value();
    settle();
    EXPECT_TRUE(page.of_type("chan").empty());
    ch.reset();
    kept_channel().reset();
    b.reset();
    if (which == 'a') continue;
    auto found = copies_in_memory(::getpid(), [&](char* needle) { return secret.fill_tail(needle); });
    EXPECT_TRUE(found.empty()) << found.size() << " copies of the message's secret, the first at "
                               << (found.empty() ? "" : found.front());
  }
}

#endif
