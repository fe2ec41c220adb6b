// The devhost against clients that hold connections and against descriptors running out: HTTP
// requests that never arrive whole are closed in time, its accept loop goes on after EMFILE, and a
// command that cannot get a descriptor answers with the system's text.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstring>
#include <memory>
#include <regex>
#include <set>
#include <thread>

#include "../fixtures/sshd.hpp"
#include "lib/json.hpp"
#include "lib/limits.hpp"
#include "tests/support/proc_status.hpp"
#include "running_devhost.hpp"

using namespace sk;
using namespace sk::testing;

namespace {

// The lowest descriptor number the process does not use: below a limit of this, it can open none.
int lowest_free_descriptor(pid_t pid) {
  std::set<int> used;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    used.insert(std::stoi(it->path().filename().string()));
  int n = 0;
  while (used.count(n)) ++n;
  return n;
}

// Sets the process's RLIMIT_NOFILE (soft and hard stay apart: the hard one is kept).
void limit_descriptors(pid_t pid, rlim_t soft) {
  rlimit old{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &old), 0) << std::strerror(errno);
  rlimit lim{soft, old.rlim_max};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &lim, nullptr), 0) << std::strerror(errno);
}

// This test process needs a descriptor for each client connection it holds.
void allow_many_descriptors_here() {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

// A request that never ends: the request line and one header, and no blank line.
std::vector<std::unique_ptr<LoopbackSocket>> half_sent_requests(uint16_t port, int n) {
  std::vector<std::unique_ptr<LoopbackSocket>> out;
  for (int i = 0; i < n; ++i) {
    auto s = std::make_unique<LoopbackSocket>(port);
    if (s->ok()) s->send_all("GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    out.push_back(std::move(s));
  }
  return out;
}

// A page connects and is answered.
void page_is_served(const RunningDevHost& host) {
  WsClient ws;
  ASSERT_EQ(ws.connect(host.port, "/bridge?token=" + host.token, host.origin()), 101);
  ASSERT_TRUE(ws.send_text(R"({"t":"invoke","id":1,"cmd":"app_info","args":{}})"));
  Json reply = next_json(ws);
  EXPECT_EQ(reply["ok"]["os"], "linux") << reply.dump();
}

}  // namespace

TEST(DevHostDescriptors, HalfSentRequestsAreClosedInTimeAndTakeNoMoreThanTheirShare) {
  allow_many_descriptors_here();
  RunningDevHost host;
  ASSERT_NE(host.port, 0) << "ready line: " << host.line;
  size_t before = open_descriptors(host.child.pid());

  // The host keeps no more than its share open while the connections come in: those past the cap
  // are closed as it accepts them, before the request time limit would close any. Each limit runs
  // from the connection's accept, after the first was sent: until a second before the limit from then
  // on, only the cap can have closed them. (A busy machine, two cores under AddressSanitizer beside
  // other builds, took more than 7 s to accept and close a thousand.)
  const auto first_sent = std::chrono::steady_clock::now();
  auto clients = half_sent_requests(host.port, 1000);
  const size_t share = before + limits::kDevhostHttpConnections + 8;
  const auto settled_by = first_sent + std::chrono::seconds(limits::kDevhostRequestSeconds - 1);
  size_t held = open_descriptors(host.child.pid());
  while (held > share && std::chrono::steady_clock::now() < settled_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    held = open_descriptors(host.child.pid());
  }
  EXPECT_LE(held, share) << "before " << before;

  // Every one is closed by the host, the last within the time limit.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(limits::kDevhostRequestSeconds + 10);
  size_t still_open = 0;
  for (auto& c : clients) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (c->ok() && !c->wait_end(std::max(left, std::chrono::milliseconds(1)))) ++still_open;
  }
  EXPECT_EQ(still_open, 0u);
  clients.clear();
  page_is_served(host);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_LE(open_descriptors(host.child.pid()), before + 4);
}

// Connections the host closes again and again write their notice once, then its count in one line.
TEST(DevHostDescriptors, ANoticeForEachClosedConnectionIsWrittenOnceWithItsCount) {
  allow_many_descriptors_here();
  RunningDevHost host("", /*with_stderr=*/true);
  ASSERT_NE(host.port, 0) << "ready line: " << host.line;
  const int clients = 300;
  auto held = half_sent_requests(host.port, clients);
  // The last ones are closed at their time limit: a notice of another text, after the count.
  std::vector<std::string> lines;
  const std::string timed_out = "pedido HTTP não chegou inteiro";
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(limits::kDevhostRequestSeconds + 30);
  while (std::chrono::steady_clock::now() < until) {
    auto line = host.child.read_line(std::chrono::seconds(1));
    if (!line) continue;
    lines.push_back(*line);
    if (line->find(timed_out) != std::string::npos) break;
  }
  std::string all;
  for (auto& l : lines) all += l + "\n";
  ASSERT_GE(lines.size(), 3u) << all;
  EXPECT_EQ(lines[0], "skarvel: devhost: conexões HTTP demais abertas ao mesmo tempo; a mais antiga foi fechada");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[1], m, std::regex(R"(skarvel: \.\.\. a mesma mensagem, repetida (\d+) vezes)")))
      << all;
  EXPECT_GE(std::stoi(m[1]), clients - int(limits::kDevhostHttpConnections) - 1);
  EXPECT_NE(lines[2].find(timed_out), std::string::npos) << all;
  EXPECT_EQ(lines.size(), 3u) << all;
}

TEST(DevHostDescriptors, AcceptsPagesAgainAfterDescriptorsRanOut) {
  RunningDevHost host;
  ASSERT_NE(host.port, 0) << "ready line: " << host.line;
  limit_descriptors(host.child.pid(), rlim_t(lowest_free_descriptor(host.child.pid()) + 4));

  // Beyond the limit the host cannot accept; once they go, it must accept again.
  auto clients = half_sent_requests(host.port, 30);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  clients.clear();
  page_is_served(host);
}

TEST(DevHostDescriptors, ACommandThatCannotGetADescriptorAnswersTheSystemsText) {
  TempDir dir{"devhost-emfile"};
  Sshd server(dir / "sshd", {.root_password = "s3nha-emfile"});
  RunningDevHost host;
  ASSERT_NE(host.port, 0) << "ready line: " << host.line;
  WsClient ws;
  ASSERT_EQ(ws.connect(host.port, "/bridge?token=" + host.token, host.origin()), 101);
  ASSERT_TRUE(ws.send_text(R"({"t":"listen","event":"ssh://hostkey"})"));
  Json conn = {{"id", "emfile"},
               {"ssh", {{"host", "127.0.0.1"}, {"port", server.port()}, {"username", "root"},
                        {"auth", {{"method", "password"}}}}}};
  auto open = [&](int id, const std::string& session) {
    Json args = {{"args", {{"sessionId", session}, {"connection", conn}, {"cols", 80}, {"rows", 24},
                           {"secret", {{"password", "s3nha-emfile"}}}}},
                 {"onEvent", {{"__channel", id}}}};
    EXPECT_TRUE(ws.send_text(json::dump_compact(Json{{"t", "invoke"}, {"id", id}, {"cmd", "ssh_open"}, {"args", args}})));
    // The answer, accepting the server's key on the way.
    for (;;) {
      Json m = next_json(ws);
      if (m.is_null()) return Json();
      if (m["t"] == "event" && m["event"] == "ssh://hostkey")
        ws.send_text(json::dump_compact(Json{{"t", "invoke"}, {"id", 900 + id}, {"cmd", "hostkey_respond"},
                                             {"args", {{"requestId", m["payload"]["requestId"]}, {"accept", true}}}}));
      if (m["t"] == "reply" && m["id"] == id) return m;
    }
  };

  pid_t pid = host.child.pid();
  rlimit old{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &old), 0);
  limit_descriptors(pid, rlim_t(lowest_free_descriptor(pid)));
  Json refused = open(1, "s1");
  ASSERT_TRUE(refused.contains("err")) << refused.dump();
  EXPECT_NE(refused["err"].get<std::string>().find("Too many open files"), std::string::npos) << refused.dump();

  // The runtime lives on: with descriptors again, the same command opens the session.
  limit_descriptors(pid, old.rlim_cur);
  Json opened = open(2, "s2");
  EXPECT_TRUE(opened.contains("ok")) << opened.dump();
}
