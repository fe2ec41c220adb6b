// A page that sends requests and never reads their answers: the host stops reading from it before
// the answers pile up, so its memory stays within a fixed bound, and it still ends on SIGTERM.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <set>
#include <thread>

#include "../fixtures/sshd.hpp"
#include "lib/json.hpp"
#include "lib/limits.hpp"
#include "proc_status.hpp"
#include "running_devhost.hpp"

using namespace sk;
using namespace sk::testing;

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
  for (int i = 1; i <= opens; ++i) {
    Json conn = {{"id", "c" + std::to_string(i)},
                 {"ssh", {{"host", "127.0.0.1"}, {"port", server.port()}, {"username", "root"},
                          {"auth", {{"method", "password"}}}}}};
    Json args = {{"args", {{"sessionId", "s" + std::to_string(i)}, {"connection", conn}, {"cols", 80}, {"rows", 24},
                           {"secret", {{"password", password}}}}},
                 {"onEvent", {{"__channel", i}}}};
    batch.push_back(json::dump_compact(Json{{"t", "invoke"}, {"id", i}, {"cmd", "ssh_open"}, {"args", args}}));
  }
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
      Json respond = {{"t", "invoke"}, {"id", next_id++}, {"cmd", "hostkey_respond"},
                      {"args", {{"requestId", j["payload"]["requestId"]}, {"accept", true}}}};
      ASSERT_TRUE(ws.send_text(json::dump_compact(respond)));
    } else if (j["t"] == "reply" && j["id"].get<int>() <= opens) {
      opened[j["id"].get<int>()] = j;
    }
  }
  ASSERT_EQ(int(opened.size()), opens) << "connections still waiting after 90 s (the prompts time out at 120 s)";
  for (auto& [id, reply] : opened) EXPECT_TRUE(reply.contains("ok")) << "ssh_open " << id << ": " << reply.dump();
}
