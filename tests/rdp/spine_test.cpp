// Argument readers, input reader, message encodings and the session spine (open, pump, closed).
#include <gtest/gtest.h>

#include <filesystem>

#include "lib/text.hpp"
#include "rdp/event_pump.hpp"
#include "rdp/input.hpp"
#include "rdp/messages.hpp"
#include "rdp/open_args.hpp"
#include "rdp/session_map.hpp"
#include "rdp/session_params.hpp"
#include "rdp/session_thread.hpp"
#include "support/headless/headless_shell.hpp"
#include "state/app_state.hpp"
#include "tests/rdp/rdp_fixture.hpp"
#include "tests/support/command_checks.hpp"

using namespace sk;
using namespace std::chrono_literals;

namespace {

// The verdict that arrives for a question, polled from the test's thread.
std::optional<bool> answer_of(Mailbox<bool>& answer, std::chrono::milliseconds timeout = 30s) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    // The test is on whether a verdict came, not on its value, so a refusal (false) is returned as
    // well. The read does not block, which lets a missing verdict end as nullopt at the deadline
    // instead of hanging the test.
    if (auto v = answer.try_pop()) return v;
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

}  // namespace

// A row with a null error must be read; any other must fail with exactly that text. Afterwards two
// of the accepted texts are read again for their values, and the outer open arguments are checked
// around a minimal config.
TEST(RdpArgs, ConfigReaderTable) {
  struct Case {
    const char* json;
    const char* error;
  };
  // Leaving a field out and giving it as null are different cases: without "port" the reader falls
  // back to 3389, yet a null port is refused, while a null domain or keyboardLayout counts as
  // absent. Unknown keys such as "extra" are ignored, and 70000 fails because a u16 ends at 65535.
  const Case cases[] = {
      {R"({"host":"h"})", nullptr},
      {R"({"host":"h","port":70000})", "invalid value: integer `70000`, expected u16"},
      {R"({"host":"h","security":"NLA"})", "unknown variant `NLA`, expected one of `auto`, `nla`, `tls`, `rdp`"},
      {R"({"host":"h","keyboardLayout":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"host":"h","keyboardLayout":null,"domain":null,"extra":[1]})", nullptr},
      {R"({"host":"h","port":null})", "invalid type: null, expected u16"},
      {R"({"host":"h","clipboard":null})", "invalid type: null, expected a boolean"},
      {R"({"port":1})", "missing field `host`"},
      {R"(["h",3390,"u",null,"tls",1046,false])", nullptr},
      {R"(7)", "invalid type: integer `7`, expected struct RdpConfig"},
  };
  for (const auto& c : cases) {
    auto r = json::read_rdp_config(Json::parse(c.json));
    if (c.error) {
      // This has to stop the test on an unexpected success, since the next line reads the error of
      // a result that would not have one.
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error(), c.error) << c.json;
    } else {
      EXPECT_TRUE(r) << c.json << ": " << (r ? "" : r.error());
    }
  }
  auto d = *json::read_rdp_config(Json::parse(R"({"host":"h"})"));
  EXPECT_EQ(d.port, 3389);
  EXPECT_EQ(d.username, "");
  EXPECT_FALSE(d.domain);
  EXPECT_EQ(d.security, RdpSecurity::Auto);
  EXPECT_FALSE(d.keyboard_layout);
  EXPECT_TRUE(d.clipboard);
  // The array form is read by position: host, port, username, domain, security, keyboard layout,
  // clipboard. The null in fourth place is therefore the domain, and 1046 lands in the layout.
  auto a = *json::read_rdp_config(Json::parse(R"(["h",3390,"u",null,"tls",1046,false])"));
  EXPECT_EQ(a.port, 3390);
  EXPECT_EQ(a.security, RdpSecurity::Tls);
  EXPECT_EQ(*a.keyboard_layout, 1046u);
  EXPECT_FALSE(a.clipboard);

  // The height is present, so the error must name the width, the one required field left out. The
  // second text then shows that a null height is a type error and not a missing field.
  auto args = json::read_rdp_open_args(Json::parse(R"({"sessionId":"s","connectionId":"c","rdp":{"host":"h"},"height":5})"));
  ASSERT_FALSE(args);
  EXPECT_EQ(args.error(), "missing field `width`");
  args = json::read_rdp_open_args(
      Json::parse(R"({"sessionId":"s","connectionId":"c","rdp":{"host":"h"},"width":5,"height":null})"));
  ASSERT_FALSE(args);
  EXPECT_EQ(args.error(), "invalid type: null, expected u16");
  args = json::read_rdp_open_args(Json::parse(
      R"({"sessionId":"s","connectionId":"c","rdp":{"host":"h"},"width":5,"height":6,"secret":{"passphrase":"p"},"x":1})"));
  ASSERT_TRUE(args);
  // A secret may carry a passphrase alone; the password then stays unset instead of becoming an
  // empty string.
  EXPECT_FALSE(args->secret->password);
}

TEST(RdpArgs, DerivedValues) {
  // The no-break space takes two bytes in UTF-8, so trimming must work on whole characters; a
  // byte-wise ASCII trim would leave it in place. In the next case the space between a and b has
  // to survive.
  EXPECT_EQ(trim_unicode_ws("  srv\u00a0\t"), "srv");
  EXPECT_EQ(trim_unicode_ws("\u2003 a b \u3000"), "a b");
  EXPECT_EQ(trim_unicode_ws("   "), "");
  // The name is read as hexadecimal: 0x416 is 4*256 + 1*16 + 6 = 1046.
  EXPECT_EQ(parse_keyboard_layout_name("00000416"), 1046u);
  // The explicit length of 9 keeps the trailing NUL inside the string, so this checks that the
  // parser tolerates a terminator counted as part of the name.
  EXPECT_EQ(parse_keyboard_layout_name(std::string("00000409\0", 9)), 0x409u);
  EXPECT_EQ(parse_keyboard_layout_name("+0000040c"), 0x40Cu);
  // A bad digit makes the whole name 0, not the 0x41 read before it. The same holds for overflow:
  // nine digits, 1FFFFFFFF, need 33 bits and give 0, not a truncated value.
  EXPECT_EQ(parse_keyboard_layout_name("0000041G"), 0u);
  EXPECT_EQ(parse_keyboard_layout_name(""), 0u);
  EXPECT_EQ(parse_keyboard_layout_name("1FFFFFFFF"), 0u);
  EXPECT_EQ(rdp_thread_name("abc"), "rdp-abc");
  // Linux limits a thread name to 15 characters plus its NUL. The prefix and the first eight
  // characters of the id make 12, which fits.
  EXPECT_EQ(rdp_thread_name("0f8c2d7e-5b1a-4c3e-9d2f-1a2b3c4d5e6f"), "rdp-0f8c2d7e");

  ::unsetenv("COMPUTERNAME");
  ::setenv("HOSTNAME", "box", 1);
  EXPECT_EQ(rdp_client_name(), "box");
  ::setenv("COMPUTERNAME", "", 1);
  // Being set is what counts, not having content: an empty COMPUTERNAME still wins over HOSTNAME,
  // which is "box" at this point. The fixed name appears when both are unset.
  EXPECT_EQ(rdp_client_name(), "");
  ::unsetenv("COMPUTERNAME");
  ::unsetenv("HOSTNAME");
  EXPECT_EQ(rdp_client_name(), "Skarvel");
}

TEST(RdpInput, ReaderTable) {
  struct Case {
    const char* json;
    bool ok;
  };
  // The numeric rows sit just past the limits: 256 for a key code held in one byte, -32769 for a
  // signed 16-bit delta, 65536 for an unsigned 16-bit coordinate. Fractions and numeric strings
  // are refused, not converted. Objects may carry unknown keys, but an array may not be too long:
  // ["move",1,2,3] fails, while ["wheel",1,2,3] passes because its horizontal flag may be left
  // out.
  const Case cases[] = {
      {R"({"type":"key","code":30,"down":true})", true},
      {R"({"type":"key","code":256,"down":true})", false},
      {R"({"type":"wheel","x":10,"y":10,"delta":-120})", true},
      {R"({"type":"wheel","x":10,"y":10,"delta":-32769})", false},
      {R"({"type":"sync"})", true},
      {R"({"type":"move","x":100,"y":100,"z":"q"})", true},
      {R"({"type":"releaseAll","foo":1})", true},
      {R"({"type":"move","x":-1,"y":1})", false},
      {R"({"type":"move","x":65536,"y":1})", false},
      {R"({"type":"move","x":10.5,"y":1})", false},
      {R"({"type":"move","x":"10","y":1})", false},
      {R"({"type":"move","x":10})", false},
      {R"({"type":"Move","x":1,"y":1})", false},
      {R"({"type":"fly"})", false},
      {R"({"x":1})", false},
      {R"({"type":5})", false},
      {R"(["move",1,2])", true},
      {R"(["key",30])", false},
      {R"(["wheel",1,2,3])", true},
      {R"(["move",1,2,3])", false},
      {R"(null)", false},
      {R"("close")", false},
      {R"({"type":"close"})", true},
      {R"({"type":"resize","width":800,"height":600})", true},
      {R"({"type":"certAnswer","accept":true})", true},
  };
  for (const auto& c : cases) {
    auto r = deserialize_rdp_input(Json::parse(c.json));
    EXPECT_EQ(bool(r), c.ok) << c.json << ": " << (r ? "" : r.error());
  }
  auto k = *deserialize_rdp_input(Json::parse(R"({"type":"key","code":30,"down":true})"));
  EXPECT_EQ(k.kind, Input::Kind::Key);
  // Flags missing from the JSON read as false: ext here, horizontal for the wheel, and the three
  // lock states of a sync.
  EXPECT_FALSE(k.ext);
  EXPECT_EQ(k.code, 30);
  auto w = *deserialize_rdp_input(Json::parse(R"({"type":"wheel","x":10,"y":10,"delta":-120})"));
  EXPECT_EQ(w.delta, -120);
  EXPECT_FALSE(w.horizontal);
  auto s = *deserialize_rdp_input(Json::parse(R"({"type":"sync"})"));
  EXPECT_FALSE(s.caps || s.num || s.scroll);
  auto m = *deserialize_rdp_input(Json::parse(R"({"type":"move","x":100,"y":100,"z":"q"})"));
  EXPECT_EQ(m.kind, Input::Kind::Move);
  EXPECT_EQ(m.x, 100);
  EXPECT_EQ(m.y, 100);
}

TEST(RdpMessages, Encodings) {
  auto rx = make_mailbox<UiMessage>();
  UiSender tx(rx);
  std::vector<uint8_t> px{1, 2, 3, 4, 5, 6, 7, 8};
  auto hdr = rdp_header4(10, 20, 2, 1);
  rdp_send_pixel_message(tx, kRdpMsgRect, hdr, px);
  auto m = rx->try_pop();
  ASSERT_TRUE(m && std::holds_alternative<PixelMessage>(*m));
  // One kind byte, then four little-endian 16-bit numbers, then the pixels untouched: 10 becomes
  // 0A 00 and 20 becomes 14 00. The total is 1 + 8 + 8 = 17 bytes.
  std::vector<uint8_t> want{0x02, 0x0A, 0x00, 0x14, 0x00, 0x02, 0x00, 0x01, 0x00, 1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(std::get<PixelMessage>(*m).bytes, want);

  auto text = [](const RdpControlEvent& e) { return rdp_control_event_json(e); };
  // The texts are compared as strings, so field order is fixed too. A missing reason is written as
  // null, not left out, and the next case shows quotes escaped while accented letters stay as
  // UTF-8.
  EXPECT_EQ(text(RdpControlEvent::closed(std::nullopt, false)), R"({"type":"closed","reason":null,"error":false})");
  EXPECT_EQ(text(RdpControlEvent::closed("conexão perdida: \"x\"", true)),
            "{\"type\":\"closed\",\"reason\":\"conexão perdida: \\\"x\\\"\",\"error\":true}");
  EXPECT_EQ(text(RdpControlEvent::simple(RdpControlEvent::Type::PointerHidden)), R"({"type":"pointerHidden"})");
  EXPECT_EQ(text(RdpControlEvent::simple(RdpControlEvent::Type::PointerDefault)), R"({"type":"pointerDefault"})");
  EXPECT_EQ(text(RdpControlEvent::size_event(RdpControlEvent::Type::Connected, 1024, 768)),
            R"({"type":"connected","width":1024,"height":768})");
  EXPECT_EQ(text(RdpControlEvent::size_event(RdpControlEvent::Type::Resized, 800, 600)),
            R"({"type":"resized","width":800,"height":600})");

  // A control event travels typed and becomes kind 1 + its JSON where it is handed to the page.
  rdp_send_control_event(tx, RdpControlEvent::simple(RdpControlEvent::Type::PointerHidden));
  auto c = rx->try_pop();
  ASSERT_TRUE(c && std::holds_alternative<RdpControlEvent>(*c));
  auto bytes = rdp_control_event_bytes(std::get<RdpControlEvent>(*c));
  EXPECT_EQ(bytes[0], 1);
  EXPECT_EQ(std::string(bytes.begin() + 1, bytes.end()), R"({"type":"pointerHidden"})");
  rx->discard();
  EXPECT_FALSE(tx.send(PixelMessage{{1}}));  // silently dropped
}

TEST(RdpSpine, BlankHostAndUnreachableServer) {
  RdpTestShell t("spine");
  // A host of blanks is refused in the command's own answer, before a session is entered in the
  // map. A failed connection is different: there the command succeeds and the error arrives on the
  // channel.
  auto r = t.open(R"({"host":"   "})", 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "informe o host");
  EXPECT_TRUE(app_state().rdp_sessions.empty());

  auto bad = t.sh.invoke("rdp_open", Json{{"args", {{"sessionId", "x"}}}, {"onEvent", {{"__channel", 2}}}});
  ASSERT_FALSE(bad);
  // Searching backwards from position 0 can match at the start alone, so this is a prefix test;
  // the detail after the prefix is left open.
  EXPECT_EQ(bad.error().rfind("invalid args `args` for command `rdp_open`", 0), 0u) << bad.error();

  // A port nobody listens on: rdp_open answers null, the failure comes later as the last message.
  RefusingPort refusing;
  uint16_t port = refusing.port();
  r = t.open(R"({"host":" 127.0.0.1 ","port":)" + std::to_string(port) + "}", 3, "sess-3");
  ASSERT_TRUE(r) << r.error();
  auto closed = t.wait_closed(3);
  ASSERT_TRUE(closed);
  EXPECT_TRUE((*closed)["error"].get<bool>());
  // The blanks around the host in the request must be gone from the address in this text.
  EXPECT_EQ((*closed)["reason"].get<std::string>().rfind("não foi possível conectar em 127.0.0.1:" + std::to_string(port) + ": ", 0), 0u)
      << closed->dump();
  // The entry is gone once "closed" was forwarded; input for it does nothing.
  EXPECT_TRUE(app_state().rdp_sessions.empty());
  EXPECT_TRUE(succeeded(t.sh.invoke("rdp_input", Json{{"sessionId", "sess-3"}, {"events", Json::array({{{"type", "close"}}})}})));
  EXPECT_TRUE(succeeded(t.sh.invoke("rdp_close", Json{{"sessionId", "nope"}})));
}

// The pump alone, fed typed messages as a session sends them: pixel messages pass unchanged, control
// events are serialised, a certificate question is answered through its reply by the trust store and
// never reaches the page, and "closed" removes the entry before it is forwarded last.
TEST(RdpSpine, EventPumpForwardsSerialisesAndAnswersQuestions) {
  RdpTestShell t("pump");
  auto inputs = make_mailbox<Input>();
  RdpInputSender in_tx(inputs);
  auto ui_rx = make_mailbox<UiMessage>();
  UiSender ui_tx(ui_rx);
  auto entry = std::make_shared<RdpSessionHandle>(in_tx, CancelToken::make());
  // The entry is put in the map by hand because the pump runs here without rdp_open; its removal
  // at the end could not be observed otherwise.
  app_state().rdp_sessions.insert("pump-1", entry);
  auto page = std::make_shared<RecordingChannel>();
  spawn_task(asio::make_strand(Runtime::get().io()),
             rdp_event_pump("127.0.0.1", 3390, "pump-1", std::move(ui_rx), in_tx, page, entry));

  const std::vector<uint8_t> rect{2, 10, 0, 20, 0, 1, 0, 1, 0, 9, 8, 7, 6};
  ui_tx.send(PixelMessage{rect});
  // An empty pixel message must reach the page as well; it is the second of the four counted at
  // the end.
  ui_tx.send(PixelMessage{});
  rdp_send_control_event(ui_tx, RdpControlEvent::size_event(RdpControlEvent::Type::Connected, 800, 600));

  // Asked and rejected, asked again and accepted, then known: no third prompt.
  const std::string fp = "SHA256:" + std::string(43, 'Q');
  // Counts the prompts already seen and serves as the number to skip, so each wait finds a new
  // prompt and not an earlier one.
  size_t prompts = 0;
  // The refusal must come first. It shows that a refused fingerprint is not remembered, since the
  // same one is asked again; after an acceptance there would be no second prompt.
  for (bool accept : {false, true}) {
    auto [question, answer] = make_cert_question(fp);
    ui_tx.send(std::move(question));
    RecordedEvent ev;
    ASSERT_TRUE(t.sh.wait_event("ssh://hostkey", 30s, &ev, prompts++));
    EXPECT_EQ(ev.payload["kind"], "rdp");
    EXPECT_EQ(ev.payload["host"], "127.0.0.1");
    EXPECT_EQ(ev.payload["port"], 3390);
    EXPECT_EQ(ev.payload["algorithm"], "X.509");
    EXPECT_EQ(ev.payload["fingerprint"], fp);
    ASSERT_TRUE(succeeded(t.sh.invoke("hostkey_respond", Json{{"requestId", ev.payload["requestId"]}, {"accept", accept}})));
    // An answer that never came is nullopt, which equals neither true nor false, so a time-out
    // fails here too.
    EXPECT_EQ(answer_of(*answer), accept);
  }
  // The session stops waiting for a verdict (a Close, its deadline, the server gone: it lets go of
  // the answer's mailbox): the prompt is withdrawn from the page, and accepting it then stores nothing.
  {
    const std::string other = "SHA256:" + std::string(43, 'W');
    auto [asked, asked_answer] = make_cert_question(other);
    ui_tx.send(std::move(asked));
    RecordedEvent ev, gone;
    ASSERT_TRUE(t.sh.wait_event("ssh://hostkey", 30s, &ev, prompts++));
    asked_answer.reset();
    ASSERT_TRUE(t.sh.wait_event("ssh://hostkey-withdrawn", 5s, &gone, 0));
    EXPECT_EQ(gone.payload["requestId"], ev.payload["requestId"]);
    ASSERT_TRUE(succeeded(t.sh.invoke("hostkey_respond", Json{{"requestId", ev.payload["requestId"]}, {"accept", true}})));
    // Leaves time for a wrongly stored fingerprint to show up before the list is read; checking at
    // once could pass too early.
    std::this_thread::sleep_for(200ms);
    auto listed = t.sh.invoke("known_hosts_list");
    ASSERT_TRUE(succeeded(listed));
    EXPECT_EQ(listed->dump().find(other), std::string::npos);
  }
  auto [known, known_answer] = make_cert_question(fp);
  ui_tx.send(std::move(known));
  EXPECT_EQ(answer_of(*known_answer), true);
  // By now three prompts have been seen, two in the loop and the withdrawn one, so this looks for
  // a fourth. The verdict above has already arrived, so a short wait is enough.
  EXPECT_FALSE(t.sh.wait_event("ssh://hostkey", 200ms, nullptr, prompts));

  // Shows that the entry outlives the questions, so that its absence at the end can be put down to
  // "closed".
  EXPECT_FALSE(app_state().rdp_sessions.empty());
  rdp_send_control_event(ui_tx, RdpControlEvent::closed("fim", false));
  ui_tx.reset();
  ASSERT_TRUE(page->wait_for([](const std::vector<Json>& ms) { return ms.size() >= 4; }));
  // The wait above ends at four messages; this pause lets a surplus fifth arrive, which the exact
  // count below would then catch.
  std::this_thread::sleep_for(100ms);
  auto sent = page->byte_messages();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0], rect);
  EXPECT_TRUE(sent[1].empty());
  EXPECT_EQ(RdpTestShell::control(sent[2]), Json::parse(R"({"type":"connected","width":800,"height":600})"));
  EXPECT_EQ(std::string(sent[3].begin() + 1, sent[3].end()), R"({"type":"closed","reason":"fim","error":false})");
  EXPECT_TRUE(app_state().rdp_sessions.empty());
}
