// A page that sends requests and never reads their answers: the host stops reading from it before
// the answers pile up, so its memory stays within a fixed bound, and it still ends on SIGTERM.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <thread>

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
