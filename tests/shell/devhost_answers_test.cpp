// A page that sends requests and never reads their answers: the host stops reading from it before
// the answers pile up, so its memory stays within a fixed bound, and it still ends on SIGTERM. A page
// with many long calls running stays responsive: what answers at once is read and answered.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <set>
#include <thread>

#include "../fixtures/net.hpp"
#include "../fixtures/sshd.hpp"
#include "../fixtures/terminal.hpp"
#include "lib/json.hpp"
#include "lib/limits.hpp"
#include "tests/support/proc_status.hpp"
#include "running_devhost.hpp"

using namespace sk;
using namespace sk::testing;

namespace {

// The invoke of ssh_open for a terminal on 127.0.0.1:port as root with a password, its events on
// channel `id`.
std::string ssh_open_message(int id, uint16_t port, const std::string& password, int connect_seconds = 15) {
  Json conn = {{"id", "c" + std::to_string(id)},
               {"ssh", {{"host", "127.0.0.1"}, {"port", port}, {"username", "root"},
                        {"connectTimeoutSecs", connect_seconds}, {"auth", {{"method", "password"}}}}}};
  Json args = {{"args", {{"sessionId", "s" + std::to_string(id)}, {"connection", conn}, {"cols", 80}, {"rows", 24},
                         {"secret", {{"password", password}}}}},
               {"onEvent", {{"__channel", id}}}};
  return json::dump_compact(Json{{"t", "invoke"}, {"id", id}, {"cmd", "ssh_open"}, {"args", args}});
}

std::string hostkey_accept_message(int id, const Json& prompt) {
  return json::dump_compact(Json{{"t", "invoke"}, {"id", id}, {"cmd", "hostkey_respond"},
                                 {"args", {{"requestId", prompt["payload"]["requestId"]}, {"accept", true}}}});
}

}  // namespace

TEST(DevHost, APageThatNeverReadsItsAnswersCannotMakeTheHostQueueThem) {
  RunningDevHost host;
  ASSERT_NE(host.port, 0) << "ready line: " << host.line;
  WsClient ws;
  ASSERT_EQ(ws.connect(host.port, "/bridge?token=" + host.token, host.origin()), 101);

  // A 4 MiB workspace document: every load answers all of it.
  Json doc = {{"version", 1}, {"settings", {{"notes", std::string(4u << 20, 'n')}}}, {"projects", Json::array()}};
  ASSERT_TRUE(ws.send_text(json::dump_compact(Json{{"t", "invoke"}, {"id", 1}, {"cmd", "workspace_save"},
                                                   {"args", {{"workspace", doc}}}})));
  Json saved = next_json(ws);
  ASSERT_TRUE(saved.contains("ok")) << saved.dump().substr(0, 300);

  // 2,000 loads in one write (8 GB of answers), and nothing read after.
  uint64_t before = resident_bytes(host.child.pid());
  std::vector<std::string> loads;
  for (int id = 100; id < 2100; ++id)
    loads.push_back(json::dump_compact(Json{{"t", "invoke"}, {"id", id}, {"cmd", "workspace_load"}}));
  ASSERT_TRUE(ws.send_texts(loads));

  // Answers that wait for the page are bounded by the calls the host runs at once and the bytes it
  // lets wait before reading stops (with room for the output buffer to grow by doubling).
  const uint64_t bound = uint64_t(limits::kBridgeCallsInFlight) * (4u << 20) * 5 + (64u << 20);
  uint64_t most = before;
  for (int i = 0; i < 160; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    most = std::max(most, resident_bytes(host.child.pid()));
  }
  std::printf("page that never reads: host from %llu MB to at most %llu MB (bound %llu MB)\n",
              (unsigned long long)(before >> 20), (unsigned long long)(most >> 20),
              (unsigned long long)((before + bound) >> 20));
  EXPECT_LT(most, before + bound) << "before " << before << ", at most " << most;

  // Still itself: it ends on SIGTERM at once.
  ASSERT_EQ(::kill(host.child.pid(), SIGTERM), 0);
  auto status = host.child.wait(std::chrono::seconds(10));
  ASSERT_TRUE(status.has_value()) << "the host did not end on SIGTERM";
  EXPECT_EQ(*status, 0);
}

// More connections opened at once than the calls the host runs for a page, each waiting for the
// user's decision on the server key: the decisions the page sends behind them are still read, so
// every connection opens long before the prompts would time out.
TEST(DevHost, CallsWaitingForTheUserDoNotHoldBackTheAnswersTheyWaitFor) {
  TempDir dir("devhost-prompts");
  const std::string password = "s3nha-dos-prompts";
  Sshd server(dir / "sshd", {.root_password = password});
  RunningDevHost host;
  ASSERT_NE(host.port, 0) << "ready line: " << host.line;
  WsClient ws;
  ASSERT_EQ(ws.connect(host.port, "/bridge?token=" + host.token, host.origin()), 101);
  ASSERT_TRUE(ws.send_text(R"({"t":"listen","event":"ssh://hostkey"})"));

  const int opens = int(limits::kBridgeCallsInFlight) + 4;
  std::vector<std::string> batch;
  for (int i = 1; i <= opens; ++i) batch.push_back(ssh_open_message(i, server.port(), password));
  ASSERT_TRUE(ws.send_texts(batch));

  // The page answers every prompt at once, as a user clicking through them would.
  std::map<int, Json> opened;
  int next_id = 1000;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (int(opened.size()) < opens && std::chrono::steady_clock::now() < until) {
    auto m = ws.next(std::chrono::seconds(5));
    if (!m || m->opcode != 1) continue;
    Json j = Json::parse(m->data);
    if (j["t"] == "event" && j["event"] == "ssh://hostkey") {
      ASSERT_TRUE(ws.send_text(hostkey_accept_message(next_id++, j)));
    } else if (j["t"] == "reply" && j["id"].get<int>() <= opens) {
      opened[j["id"].get<int>()] = j;
    }
  }
  ASSERT_EQ(int(opened.size()), opens) << "connections still waiting after 90 s (the prompts time out at 120 s)";
  for (auto& [id, reply] : opened) EXPECT_TRUE(reply.contains("ok")) << "ssh_open " << id << ": " << reply.dump();
}

// Terminals open beside many more long calls than the host runs at once (openings of connections to a
// server that never answers, which last until their connect time is over): a keystroke typed then is
// echoed, and app_info answered, while every one of those calls still waits.
TEST(DevHost, KeystrokesAndQuickCommandsAreAnsweredWhileManyLongCallsRun) {
  TempDir dir("devhost-busy");
  const std::string password = "s3nha-ocupada";
  Sshd server(dir / "sshd", {.root_password = password});
  // Connections complete in the kernel's queue and are never accepted: no server banner ever comes.
  uint16_t silent_port = 0;
  int silent = bind_loopback(SOCK_STREAM, silent_port);
  ASSERT_EQ(::listen(silent, 1024), 0);
  RunningDevHost host;
  ASSERT_NE(host.port, 0) << "ready line: " << host.line;
  WsClient ws;
  ASSERT_EQ(ws.connect(host.port, "/bridge?token=" + host.token, host.origin()), 101);
  ASSERT_TRUE(ws.send_text(R"({"t":"listen","event":"ssh://hostkey"})"));

  const int terminals = 3;
  std::vector<std::string> opens;
  for (int i = 1; i <= terminals; ++i) opens.push_back(ssh_open_message(i, server.port(), password));
  ASSERT_TRUE(ws.send_texts(opens));
  int opened = 0;
  for (int prompts = 100; opened < terminals;) {
    Json j = next_json(ws);
    ASSERT_FALSE(j.is_null()) << "terminals opened: " << opened;
    if (j["t"] == "event" && j["event"] == "ssh://hostkey") {
      ASSERT_TRUE(ws.send_text(hostkey_accept_message(prompts++, j)));
    }
    if (j["t"] == "reply" && j["id"].get<int>() <= terminals) {
      ASSERT_TRUE(j.contains("ok")) << j.dump();
      ++opened;
    }
  }

  // Long calls well past what runs at once, each lasting its connect time, then a keystroke and app_info.
  const int first_long = 100;
  const int longs = int(limits::kBridgeCallsInFlight) + 60;
  const int connect_seconds = 20;
  std::vector<std::string> batch;
  for (int i = 0; i < longs; ++i)
    batch.push_back(ssh_open_message(first_long + i, silent_port, password, connect_seconds));
  batch.push_back(json::dump_compact(Json{{"t", "invoke"}, {"id", 10}, {"cmd", "ssh_write"},
                                         {"args", {{"sessionId", "s" + std::to_string(terminals)},
                                                   {"data", terminal_input("zq7kx")}}}}));
  batch.push_back(R"({"t":"invoke","id":11,"cmd":"app_info"})");
  ASSERT_TRUE(ws.send_texts(batch));

  bool written = false, echoed = false, informed = false;
  std::vector<Json> typed_terminal;
  while (!(written && echoed && informed)) {
    Json j = next_json(ws);
    ASSERT_FALSE(j.is_null()) << "written " << written << ", echoed " << echoed << ", app_info " << informed;
    if (j["t"] == "reply") {
      int id = j["id"].get<int>();
      ASSERT_LT(id, first_long) << "a long call ended first: " << j.dump();
      if (id == 10) written = j.contains("ok");
      if (id == 11) informed = j.contains("ok");
    }
    if (j["t"] == "chan" && j["ch"] == terminals) {
      typed_terminal.push_back(j["msg"]);
      echoed = terminal_output(typed_terminal).find("zq7kx") != std::string::npos;
    }
  }
  ::close(silent);
}
