// SSH terminal sessions through ssh_open and the input commands.
#include "tests/ssh/ssh_fixture.hpp"

#include <fstream>
#include <functional>
#include "ssh/receive_window.hpp"
#include "tests/support/build_kind.hpp"
#include "tests/support/command_checks.hpp"
#include "tests/support/drawing_page.hpp"

using namespace sk;
using namespace sk::testing;

TEST_F(SshTest, SessionOutputResizeExitCodeAndDisconnectReason) {
  Sshd server(test_root() / "session", {.root_password = kRootPassword});
  auto conn = connection(server.port(), password_auth());
  uint32_t k = next_channel();
  std::string id = "sess-" + std::to_string(k);
  Json args{{"sessionId", id}, {"connection", conn}, {"cols", 100}, {"rows", 30}, {"secret", {{"password", kRootPassword}}}};
  auto r = sh().invoke("ssh_open", {{"args", args}, {"onEvent", {{"__channel", k}}}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, Json(nullptr));
  auto ch = sh().channel(k);
  ASSERT_TRUE(succeeded(sh().invoke("ssh_write", write_args(id, "stty size; echo err >&2; echo FIM$((0+1))\n"))));
  ASSERT_TRUE(ch->wait_for([](const auto& m) { return output_of(m).find("FIM1\r\n") != std::string::npos; }));
  EXPECT_NE(output_of(ch->messages()).find("30 100"), std::string::npos) << output_of(ch->messages());
  EXPECT_NE(output_of(ch->messages()).find("err"), std::string::npos);
  ASSERT_TRUE(succeeded(sh().invoke("ssh_resize", {{"sessionId", id}, {"cols", 120}, {"rows", 40}})));
  ASSERT_TRUE(succeeded(sh().invoke("ssh_write", write_args(id, "stty size; echo FIM$((1+1))\n"))));
  ASSERT_TRUE(ch->wait_for([](const auto& m) { return output_of(m).find("FIM2\r\n") != std::string::npos; }));
  EXPECT_NE(output_of(ch->messages()).find("40 120"), std::string::npos);
  ASSERT_TRUE(succeeded(sh().invoke("ssh_write", write_args(id, "exit 3\n"))));
  ASSERT_TRUE(ch->wait_for(has_closed));
  auto msgs = ch->messages();
  EXPECT_EQ(msgs.back().dump(), R"({"type":"closed","reason":null,"code":3})");
  for (size_t i = 0; i + 1 < msgs.size(); ++i) EXPECT_EQ(msgs[i]["type"], "data");
  EXPECT_EQ(sh().invoke("ssh_write", write_args(id, "x")).error(), "sessão não encontrada");
  EXPECT_EQ(*sh().invoke("ssh_resize", {{"sessionId", id}, {"cols", 1}, {"rows", 1}}), Json(nullptr));
  EXPECT_EQ(*sh().invoke("ssh_close", {{"sessionId", id}}), Json(nullptr));
  // The server saw our disconnect with reason 11.
  for (int i = 0; i < 100 && server.log().find(":11:") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_NE(server.log().find("Received disconnect from 127.0.0.1"), std::string::npos) << server.log();
  EXPECT_NE(server.log().find(":11:"), std::string::npos);
}

TEST_F(SshTest, CloseReplacedEntryAndZeroSize) {
  Sshd server(test_root() / "close", {.root_password = kRootPassword});
  auto conn = connection(server.port(), password_auth());
  std::string id = "sess-close";
  uint32_t k1 = next_channel(), k2 = next_channel();
  Json args{{"sessionId", id}, {"connection", conn}, {"cols", 0}, {"rows", 0}, {"secret", {{"password", kRootPassword}}}};
  ASSERT_TRUE(succeeded(sh().invoke("ssh_open", {{"args", args}, {"onEvent", {{"__channel", k1}}}})));
  ASSERT_TRUE(succeeded(sh().invoke("ssh_write", write_args(id, "stty size; echo FIM$((0))\n"))));
  auto ch1 = sh().channel(k1);
  ASSERT_TRUE(ch1->wait_for([](const auto& m) { return output_of(m).find("FIM0\r\n") != std::string::npos; }));
  EXPECT_NE(output_of(ch1->messages()).find("1 1"), std::string::npos);
  // A second session under the same id replaces the first, which ends; the second runs on.
  ASSERT_TRUE(succeeded(sh().invoke("ssh_open", {{"args", args}, {"onEvent", {{"__channel", k2}}}})));
  ASSERT_TRUE(ch1->wait_for(has_closed));
  EXPECT_EQ(ch1->messages().back().dump(), R"({"type":"closed","reason":null,"code":null})");
  ASSERT_TRUE(succeeded(sh().invoke("ssh_write", write_args(id, "echo AINDA$((2))\n"))));
  auto ch2 = sh().channel(k2);
  ASSERT_TRUE(ch2->wait_for([](const auto& m) { return output_of(m).find("AINDA2\r\n") != std::string::npos; }));
  ASSERT_TRUE(succeeded(sh().invoke("ssh_close", {{"sessionId", id}})));
  ASSERT_TRUE(ch2->wait_for(has_closed));
  EXPECT_EQ(ch2->messages().back().dump(), R"({"type":"closed","reason":null,"code":null})");
  EXPECT_EQ(sh().invoke("ssh_write", write_args(id, "x")).error(), "sessão não encontrada");
}

TEST_F(SshTest, CommandArgumentErrors) {
  EXPECT_EQ(sh().invoke("ssh_write", write_args("nobody", "x")).error(), "sessão não encontrada");
  EXPECT_EQ(sh().invoke("ssh_write", Json{{"sessionId", "nobody"}, {"data", Json::array()}}).error(), "sessão não encontrada");
  EXPECT_EQ(*sh().invoke("ssh_resize", {{"sessionId", "nobody"}, {"cols", 1}, {"rows", 1}}), Json(nullptr));
  EXPECT_EQ(*sh().invoke("ssh_close", {{"sessionId", "nobody"}}), Json(nullptr));
  auto bad = sh().invoke("ssh_write", Json{{"sessionId", "nobody"}, {"data", {256}}});
  ASSERT_TRUE(failed(bad));
  EXPECT_NE(bad.error().find("invalid args `data` for command `ssh_write`"), std::string::npos) << bad.error();
  auto conn = connection(1, password_auth());
  for (Json cols : {Json(-1), Json(80.5), Json(4294967296ull)}) {
    Json args{{"sessionId", "s"}, {"connection", conn}, {"cols", cols}, {"rows", 24}};
    auto r = sh().invoke("ssh_open", {{"args", args}, {"onEvent", {{"__channel", next_channel()}}}});
    ASSERT_TRUE(failed(r));
    EXPECT_EQ(r.error().rfind("invalid args `args` for command `ssh_open`", 0), 0u) << r.error();
  }
  Json with_null_tunnels{{"sessionId", "s"}, {"connection", conn}, {"tunnels", nullptr}, {"cols", 1}, {"rows", 1}};
  EXPECT_TRUE(failed(sh().invoke("ssh_open", {{"args", with_null_tunnels}, {"onEvent", {{"__channel", next_channel()}}}})));
}

namespace {

// What `seq 1 n` prints through a pseudo-terminal.
std::string seq_through_pty(uint32_t n) {
  std::string s;
  for (uint32_t i = 1; i <= n; ++i) s += std::to_string(i) + "\r\n";
  return s;
}

std::string between(const std::string& out, const std::string& begin, const std::string& end) {
  auto b = out.find(begin);
  if (b == std::string::npos) return {};
  b += begin.size();
  auto e = out.find(end, b);
  return e == std::string::npos ? std::string() : out.substr(b, e - b);
}

// Whether the last few messages hold `text` (a wait over a long output then stays linear).
// Whether the last few KiB of the output hold `text`.
bool near_end(const std::string& out, const std::string& text) {
  return out.find(text, out.size() > 4096 ? out.size() - 4096 : 0) != std::string::npos;
}

bool ends_with_output(const std::vector<Json>& msgs, const std::string& text) {
  size_t from = msgs.size() > 4 ? msgs.size() - 4 : 0;
  return output_of(std::vector<Json>(msgs.begin() + long(from), msgs.end())).find(text) != std::string::npos;
}

// An 80 × 24 terminal on `server`, logged in as root with its password, on page channel `k`.
std::shared_ptr<RecordingChannel> open_root_terminal(HeadlessShell& shell, uint32_t k, const Sshd& server,
                                                     const std::string& id) {
  Json args{{"sessionId", id}, {"connection", connection(server.port(), password_auth())}, {"cols", 80}, {"rows", 24},
            {"secret", {{"password", kRootPassword}}}};
  auto opened = shell.invoke("ssh_open", {{"args", args}, {"onEvent", {{"__channel", k}}}});
  if (!succeeded(opened)) throw std::runtime_error("ssh_open: " + opened.error());
  return shell.channel(k);
}

}  // namespace

// A session floods a page that does not read: its output waits bounded (the server is held back), the
// process's memory stays flat, other sessions and commands are answered meanwhile, and once the page
// reads again every byte arrives in order.
TEST_F(SshTest, OutputToAPageThatDoesNotReadIsHeldBackBoundedAndArrivesWhole) {
  Sshd server(test_root() / "flood", {.root_password = kRootPassword});
  auto conn = connection(server.port(), password_auth());
  auto open = [&](const std::string& id, uint32_t k) {
    Json args{{"sessionId", id}, {"connection", conn}, {"cols", 80}, {"rows", 24}, {"secret", {{"password", kRootPassword}}}};
    return sh().invoke("ssh_open", {{"args", args}, {"onEvent", {{"__channel", k}}}});
  };
  uint32_t kf = next_channel(), kq = next_channel();
  ASSERT_TRUE(succeeded(open("flood", kf)));
  ASSERT_TRUE(succeeded(open("quiet", kq)));
  auto flood = sh().channel(kf);
  auto quiet = sh().channel(kq);

  // About 59 MB through the terminal; a third of it under AddressSanitizer, where the whole would
  // outlast the test on a busy machine and the held-back output is still a small part of it.
  constexpr uint32_t kLines = kUnderAddressSanitizer ? 2'000'000 : 6'000'000;
  const std::string expected = seq_through_pty(kLines);
  size_t rss_before = resident_bytes(getpid());
  flood->stop_reading();
  ASSERT_TRUE(succeeded(sh().invoke("ssh_write", write_args("flood", "stty -echo; echo BEGIN$((1)); seq 1 " + std::to_string(kLines) + "; echo END$((2))\n"))));
  for (int i = 0; i < 600 && flood->backlog() < (1u << 20); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_GE(flood->backlog(), 1u << 20) << "the flood never reached the page channel";

  // Without the bound the whole output would be queued well within these seconds.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_LE(flood->backlog(), 3u << 20);
  size_t rss_during = resident_bytes(getpid());
  EXPECT_LT(rss_during, rss_before + (48u << 20) + kQuarantineBytes) << "before " << rss_before << ", during " << rss_during;
  EXPECT_FALSE(output_of(flood->messages()).find("END2") != std::string::npos);

  // Others are not held up meanwhile.
  EXPECT_TRUE(succeeded(sh().invoke("app_info", Json::object(), std::chrono::seconds(5))));
  ASSERT_TRUE(succeeded(sh().invoke("ssh_write", write_args("quiet", "echo QUIETO$((3))\n"))));
  EXPECT_TRUE(quiet->wait_for([](const auto& m) { return output_of(m).find("QUIETO3\r\n") != std::string::npos; },
                              std::chrono::seconds(5)));

  flood->read_again();
  ASSERT_TRUE(flood->wait_for([](const auto& m) { return ends_with_output(m, "END2\r\n"); },
                              std::chrono::seconds(120)));
  std::string got = between(output_of(flood->messages()), "BEGIN1\r\n", "END2\r\n");
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_EQ(std::hash<std::string>{}(got), std::hash<std::string>{}(expected));
  EXPECT_TRUE(got == expected);
  // However much waited, no data event holds more than 64 KiB.
  size_t largest = 0;
  for (const auto& m : flood->messages())
    if (m["type"] == "data") largest = std::max(largest, base64_decode(m["data"].get<std::string>())->size());
  EXPECT_LE(largest, 64u << 10);

  // Flooded again and closed while the page does not read: the next command is answered at once, the
  // session ends, and its end reaches the page after what it had been sent.
  flood->stop_reading();
  ASSERT_TRUE(succeeded(sh().invoke("ssh_write", write_args("flood", "seq 1 6000000\n"))));
  for (int i = 0; i < 600 && flood->backlog() < (1u << 20); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_GE(flood->backlog(), 1u << 20);
  EXPECT_TRUE(succeeded(sh().invoke("ssh_close", {{"sessionId", "flood"}}, std::chrono::seconds(5))));
  EXPECT_TRUE(succeeded(sh().invoke("app_info", Json::object(), std::chrono::seconds(5))));
  flood->read_again();
  ASSERT_TRUE(flood->wait_for(has_closed, std::chrono::seconds(30)));
  EXPECT_EQ(sh().invoke("ssh_write", write_args("flood", "x")).error(), "sessão não encontrada");
  EXPECT_EQ(flood->messages().back().dump(), R"({"type":"closed","reason":null,"code":null})");

  ASSERT_TRUE(succeeded(sh().invoke("ssh_close", {{"sessionId", "quiet"}})));
  ASSERT_TRUE(quiet->wait_for(has_closed));
}

// A terminal opened through ssh_open keeps the server's writer within the narrowed window of what its
// page has: with a page that neither reads nor reports, within that window of what the page was sent
// (libssh's own window would let it run up to 1,280,000 bytes ahead); with a page that reports and
// then draws nothing, within that window of what it drew, since what it has not drawn counts as not
// read yet (libssh's window, or one that leaves the page's share out, lets it run a high mark and a
// window ahead).
TEST_F(SshTest, ATerminalOpenedForAPageKeepsTheServerWithinTheNarrowedWindowOfWhatThePageHas) {
  Sshd server(test_root() / "opened-window", {.root_password = kRootPassword});
  for (bool reports : {false, true}) {
    SCOPED_TRACE(reports ? "a page that reports and draws nothing" : "a page that neither reads nor reports");
    const std::string id = reports ? "reports" : "reads-nothing";
    auto ch = open_root_terminal(sh(), next_channel(), server, id);
    DrawingPage page(sh(), id, ch);
    ASSERT_TRUE(succeeded(sh().invoke("ssh_write", write_args(id, "stty -echo; echo PRONTO$((0))\n"))));
    ASSERT_TRUE(ch->wait_for([](const auto& m) { return output_of(m).find("PRONTO0\r\n") != std::string::npos; }));
    const size_t before = page.receive();
    if (reports) page.report();  // pacing starts, all drawn
    else ch->stop_reading();
    const std::string pid_file = (test_root() / "opened-window" / (id + ".pid")).string();
    ASSERT_TRUE(succeeded(sh().invoke("ssh_write", write_args(id, "sh -c 'echo $$ > " + pid_file +
                                                                       "; exec head -c 50000000 /dev/zero'\n"))));
    // Until the writer stops.
    const long long written = written_once_stopped(pid_file);
    ASSERT_GT(written, 0) << "the command never wrote, ran to its end, or did not stop";
    // What the page has of the command's output: what it was sent, or what it drew (nothing).
    const long long has = reports ? 0 : (long long)output_of(ch->unread_messages()).size();
    if (reports) {
      EXPECT_GE((long long)page.receive() - (long long)before, (long long)OutputPacing::kHighMarkMin - 65536);
    } else {
      ASSERT_GT(has, 1ll << 20) << "the page was sent too little to be held back by its backlog";
    }
    // Beyond the window: the terminal between the command and the server, and the server's own read
    // in progress.
    const long long slack = 160 * 1024;
    EXPECT_LE(written - has, (long long)kNarrowedChannelWindow + slack);
    ASSERT_TRUE(succeeded(sh().invoke("ssh_close", {{"sessionId", id}}, std::chrono::seconds(5))));
    ch->read_again();
    ASSERT_TRUE(ch->wait_for(has_closed, std::chrono::seconds(30)));
  }
}

// A page that reports what it has drawn paces its session: once it stops reporting, no more than the
// high mark is sent past what it drew, the server's writer waits (the remote `seq` no longer
// advances) and the memory stays flat; while it draws slowly the server stays within a few windows
// of it; when it draws again every byte arrives whole and in order. A close ends the session even
// while the page draws nothing.
TEST_F(SshTest, OutputIsPacedByWhatThePageReportsDrawn) {
  Sshd server(test_root() / "paced", {.root_password = kRootPassword});
  auto ch = open_root_terminal(sh(), next_channel(), server, "paced");
  DrawingPage page(sh(), "paced", ch);
  ASSERT_TRUE(succeeded(sh().invoke("ssh_write", write_args("paced", "stty -echo; echo PRONTO$((0))\n"))));
  ASSERT_TRUE(ch->wait_for([](const auto& m) { return output_of(m).find("PRONTO0\r\n") != std::string::npos; }));
  page.report();  // pacing starts

  constexpr uint32_t kLines = 4'000'000;  // about 35 MB
  const std::string pid_file = (test_root() / "paced" / "seq.pid").string();
  size_t rss_before = resident_bytes(getpid());
  ASSERT_TRUE(succeeded(sh().invoke("ssh_write", write_args("paced", "echo BEGIN$((1)); sh -c 'echo $$ > " + pid_file +
                                                                         "; exec seq 1 " + std::to_string(kLines) +
                                                                         "'; echo END$((2))\n"))));
  // The output stops coming once the page has the high mark undrawn.
  size_t got = page.receive_until_quiet(std::chrono::milliseconds(500), std::chrono::seconds(30));
  EXPECT_LE(got - page.reported(), OutputPacing::kHighMarkMin);
  EXPECT_GE(got - page.reported(), OutputPacing::kHighMarkMin / 2);
  std::string pid;
  std::ifstream(pid_file) >> pid;
  ASSERT_FALSE(pid.empty());
  long long written = written_by(pid);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_GE(written, 0) << "seq ran to its end";
  EXPECT_EQ(written_by(pid), written) << "seq went on writing";
  EXPECT_EQ(page.receive(), got);
  EXPECT_LT(resident_bytes(getpid()), rss_before + (48u << 20) + kQuarantineBytes);

  // Drawn slowly, by a page far slower than the server (64 KiB every 10 ms at most): the channel's
  // window holds what the page has not drawn, so what the server has written stays within one
  // widening (libssh's 640,000 bytes) and the refill point of that drawing rate of what was drawn.
  // What was drawn counts as seq wrote it: from its first line on, the terminal's "\r\n" as "\n".
  const size_t seq_from = page.text().find("BEGIN1\r\n") + 8;
  const auto seq_drawn = [&] {
    const size_t upto = std::max(page.reported(), seq_from);
    return (long long)(upto - seq_from) - (long long)std::count(page.text().begin() + long(seq_from), page.text().begin() + long(upto), '\r');
  };
  long long most_ahead = 0;
  for (int i = 0; i < 150 && most_ahead >= 0; ++i) {
    page.report(64u << 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    long long now = written_by(pid);
    most_ahead = now < 0 ? -1 : std::max(most_ahead, now - seq_drawn());
  }
  EXPECT_GE(most_ahead, 0) << "seq ran to its end";
  // The refill point the page's drawing rate gave (the page's share left out of the window would add
  // up to a high mark to the lead); beyond it, the terminal between seq and the server and the server's
  // own read in progress.
  const auto entry = app_state_ptr()->terminal_sessions.find("paced");
  ASSERT_TRUE(entry && entry->pacing && entry->pacing->in_flight());
  const long long refill = entry->pacing->in_flight()->refill;
  EXPECT_LT(most_ahead, (long long)kLibsshWidensBelow + refill + 128 * 1024) << "refill " << refill;

  // Drawn again: everything arrives, whole and in order.
  page.draw_until([](const std::string& out) { return near_end(out, "END2\r\n"); }, std::chrono::seconds(120));
  std::string whole = between(page.text(), "BEGIN1\r\n", "END2\r\n");
  const std::string expected = seq_through_pty(kLines);
  EXPECT_EQ(whole.size(), expected.size());
  EXPECT_TRUE(whole == expected);
  EXPECT_LE(page.largest_piece(), 64u << 10);

  // Flooded again and left undrawn: a close still ends the session, its end after the last byte.
  page.report();
  ASSERT_TRUE(succeeded(sh().invoke("ssh_write", write_args("paced", "seq 1 " + std::to_string(kLines) + "\n"))));
  for (int i = 0; i < 100 && page.receive(std::chrono::milliseconds(100)) - page.reported() < OutputPacing::kHighMarkMin / 2; ++i) {
  }
  ASSERT_TRUE(succeeded(sh().invoke("ssh_close", {{"sessionId", "paced"}}, std::chrono::seconds(5))));
  ASSERT_TRUE(ch->wait_for(has_closed, std::chrono::seconds(30)));
  EXPECT_EQ(ch->messages().back().dump(), R"({"type":"closed","reason":null,"code":null})");
  EXPECT_EQ(*sh().invoke("terminal_ack", {{"sessionId", "paced"}, {"bytes", 1}}), Json(nullptr));
}

// While the page is busy with earlier output, what the server sends in small bursts waits in the core
// and reaches the page in whole pieces once it has drawn down, in order; with little left to draw, a
// little output goes at once.
TEST_F(SshTest, OutputReadWhileThePageIsBusyReachesItInWholePieces) {
  Sshd server(test_root() / "gather", {.root_password = kRootPassword});
  auto ch = open_root_terminal(sh(), next_channel(), server, "gather");
  DrawingPage page(sh(), "gather", ch);
  const auto shows = [&](const std::string& text) {
    for (int i = 0; i < 100 && page.text().find(text) == std::string::npos; ++i) page.receive(std::chrono::milliseconds(100));
    return page.text().find(text) != std::string::npos;
  };
  ASSERT_TRUE(succeeded(sh().invoke("ssh_write", write_args("gather", "stty -echo; echo PRONTO$((0))\n"))));
  ASSERT_TRUE(shows("PRONTO0\r\n"));
  page.report();  // pacing starts, nothing left to draw

  // The page takes in 400,000 bytes and draws none of them (what is short of a whole piece at the
  // end already waits).
  const size_t start = page.receive();
  ASSERT_TRUE(succeeded(sh().invoke("ssh_write", write_args("gather", "head -c 400000 /dev/zero | tr '\\0' a; echo CHEIO$((1))\n"))));
  EXPECT_GE(page.receive_until_quiet(std::chrono::milliseconds(500), std::chrono::seconds(10)) - start, 400'000u - (64u << 10));
  const size_t before = ch->messages().size();
  ASSERT_TRUE(succeeded(sh().invoke("ssh_write", write_args("gather", "for i in $(seq 1 50); do echo tick$i; sleep 0.01; done; echo FIM$((2))\n"))));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const auto pieces_since = [&](size_t from) {
    size_t n = 0;
    const auto msgs = ch->messages();
    for (size_t i = from; i < msgs.size(); ++i) n += msgs[i]["type"] == "data" ? 1 : 0;
    return n;
  };
  // At most the piece the flood's last bytes had begun, once the first bursts filled it.
  EXPECT_LE(pieces_since(before), 1u) << "output went to a busy page burst by burst";
  const size_t busy_end = ch->messages().size();

  page.report();  // drawn down: what waited comes in one go
  ASSERT_TRUE(shows("FIM2\r\n"));
  EXPECT_LE(pieces_since(busy_end), 1u);
  std::string ticks;
  for (int i = 1; i <= 50; ++i) ticks += "tick" + std::to_string(i) + "\r\n";
  const size_t full = page.text().find("CHEIO1\r\n");
  EXPECT_NE(full, std::string::npos);
  EXPECT_EQ(page.text().find(std::string(1000, 'a') + "CHEIO1\r\n"), full - 1000) << "the flood arrived whole";
  EXPECT_GT(page.text().find(ticks + "FIM2\r\n"), full);
  EXPECT_NE(page.text().find(ticks + "FIM2\r\n"), std::string::npos);

  page.report();
  ASSERT_TRUE(succeeded(sh().invoke("ssh_write", write_args("gather", "echo RAPIDO$((3))\n"))));
  EXPECT_TRUE(shows("RAPIDO3\r\n"));
  ASSERT_TRUE(succeeded(sh().invoke("ssh_close", {{"sessionId", "gather"}})));
  ASSERT_TRUE(ch->wait_for(has_closed));
}
