// A page of the development host that stops reading its WebSocket during a terminal flood: the host
// holds the SSH server back instead of queueing, its memory stays flat, and once the page reads again
// an answer comes before the rest of the flood, which arrives whole and in order.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "../fixtures/sshd.hpp"
#include "lib/base64.hpp"
#include "tests/support/proc_status.hpp"
#include "running_devhost.hpp"
#include "tests/support/build_kind.hpp"

using namespace sk;
using namespace sk::testing;

namespace {

constexpr const char* kPassword = "s3nha-do-devhost";

std::string seq_through_pty(uint32_t n) {
  std::string s;
  for (uint32_t i = 1; i <= n; ++i) s += std::to_string(i) + "\r\n";
  return s;
}

// The page's side: what the bridge sent, as the page reads it.
struct DevHostPage {
  WsClient ws;
  std::string output;          // the terminal output on channel 1, decoded
  std::map<uint64_t, Json> replies;
  std::map<uint64_t, size_t> output_at_reply;  // how much output had come before each answer
  bool closed = false;

  // Reads one message; false when none came in time.
  bool read_one(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    auto m = ws.next(timeout);
    if (!m || m->opcode != 1) return false;
    take(*m);
    return true;
  }
  void take(const WsMessage& m) {
    if (m.opcode != 1) return;
    Json j = Json::parse(m.data);
    if (j["t"] == "reply") {
      uint64_t id = j["id"].get<uint64_t>();
      output_at_reply[id] = output.size();
      replies[id] = std::move(j);
    } else if (j["t"] == "event" && j["event"] == "ssh://hostkey") {
      send(9, "hostkey_respond", {{"requestId", j["payload"]["requestId"]}, {"accept", true}});
    } else if (j["t"] == "chan" && j["ch"] == 1) {
      const Json& msg = j["msg"];
      if (msg["type"] == "data") {
        auto bytes = base64_decode(msg["data"].get<std::string>());
        if (bytes) output.append(bytes->begin(), bytes->end());
      } else if (msg["type"] == "closed") {
        closed = true;
      }
    }
  }
  bool read_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(120)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= until || !read_one()) return false;
    }
    return true;
  }
  void send(uint64_t id, const std::string& cmd, const Json& args) {
    ASSERT_TRUE(ws.send_text(json::dump_compact(Json{{"t", "invoke"}, {"id", id}, {"cmd", cmd}, {"args", args}})));
  }
  bool ends_with(const std::string& text) const {
    size_t from = output.size() > 4096 ? output.size() - 4096 : 0;
    return output.find(text, from) != std::string::npos;
  }
};

Json write_args(const std::string& id, const std::string& text) {
  Json data = Json::array();
  for (unsigned char c : text) data.push_back(int(c));
  return Json{{"sessionId", id}, {"data", data}};
}

// The `seq` the server runs for the session (a process below the server), or -1.
pid_t find_seq(const Sshd& server) {
  for (pid_t p : server.descendants()) {
    std::ifstream comm("/proc/" + std::to_string(p) + "/comm");
    std::string name;
    if (std::getline(comm, name) && name == "seq") return p;
  }
  return -1;
}

// A terminal session on the local server, opened through the host by the page as session "s" with
// its output on channel 1.
struct FloodSession {
  TempDir dir{"devhost-flood"};
  Sshd server{dir / "sshd", {.root_password = kPassword}};
  RunningDevHost host;
  DevHostPage page;

  void open() {
    ASSERT_NE(host.port, 0) << "ready line: " << host.line;
    ASSERT_EQ(page.ws.connect(host.port, "/bridge?token=" + host.token, host.origin()), 101);
    ASSERT_TRUE(page.ws.send_text(R"({"t":"listen","event":"ssh://hostkey"})"));
    Json conn = {{"id", "flood"},
                 {"ssh", {{"host", "127.0.0.1"}, {"port", server.port()}, {"username", "root"},
                          {"auth", {{"method", "password"}}}}}};
    page.send(1, "ssh_open",
              {{"args", {{"sessionId", "s"}, {"connection", conn}, {"cols", 80}, {"rows", 24},
                         {"secret", {{"password", kPassword}}}}},
               {"onEvent", {{"__channel", 1}}}});
    ASSERT_TRUE(page.read_until([&] { return page.replies.count(1) != 0; }));
    ASSERT_TRUE(page.replies[1].contains("ok")) << page.replies[1].dump();
  }
  // Starts about 79 MB of output (`seq` between two markers) and returns the `seq` process.
  pid_t start_flood() {
    page.send(2, "ssh_write", write_args("s", "stty -echo; echo BEGIN$((1)); seq 1 8000000; echo END$((2))\n"));
    pid_t seq = -1;
    for (int i = 0; i < 200 && seq < 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      seq = find_seq(server);
    }
    return seq;
  }
};

constexpr uint32_t kLines = 8'000'000;

}  // namespace

TEST(DevHost, APageThatStopsReadingHoldsTheServerBackAndGetsEverythingWhenItReadsAgain) {
  FloodSession flood;
  ASSERT_NO_FATAL_FAILURE(flood.open());
  auto& host = flood.host;
  auto& page = flood.page;

  // About 79 MB through the terminal: without a bound the host would take all of it within seconds.
  const std::string expected = seq_through_pty(kLines);
  uint64_t rss_before = resident_bytes(host.child.pid());
  // The page reads nothing now. The server's writer comes to a stop while it still has output to write.
  pid_t seq = flood.start_flood();
  ASSERT_GT(seq, 0) << "the command never started";
  std::optional<uint64_t> written = proc_value(seq, "io", "wchar:");
  bool held = false;
  for (int i = 0; i < 120 && written && !held; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto now = proc_value(seq, "io", "wchar:");
    held = now && *now == *written;
    written = now;
  }
  ASSERT_TRUE(held) << "the server was never held back (" << (written ? "still writing" : "it wrote everything")
                    << ")";
  ASSERT_LT(*written, uint64_t(expected.size()) / 2);

  // Held for several seconds, with the host's memory flat.
  uint64_t rss_most = 0;
  for (int i = 0; i < 12; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    rss_most = std::max(rss_most, resident_bytes(host.child.pid()));
  }
  EXPECT_EQ(proc_value(seq, "io", "wchar:"), written) << "the writer moved on while nothing was read";
  EXPECT_LT(rss_most, rss_before + (48u << 20)) << "before " << rss_before << ", at most " << rss_most;

  // Reading again: a question asked now is answered before the rest of the flood, which all arrives.
  page.send(3, "app_info", Json::object());
  ASSERT_TRUE(page.read_until([&] { return page.ends_with("END2\r\n"); }, std::chrono::seconds(240)));
  ASSERT_TRUE(page.replies.count(3));
  EXPECT_EQ(page.replies[3]["ok"]["os"], "linux");
  EXPECT_LT(page.output_at_reply[3], expected.size() / 2) << "the answer waited behind the flood";
  ASSERT_TRUE(page.replies.count(2));
  EXPECT_TRUE(page.replies[2].contains("ok"));

  auto begin = page.output.find("BEGIN1\r\n");
  auto end = page.output.rfind("END2\r\n");
  ASSERT_NE(begin, std::string::npos);
  std::string got = page.output.substr(begin + 8, end - begin - 8);
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << "the output arrived changed or out of order";

  page.send(4, "ssh_close", {{"sessionId", "s"}});
  EXPECT_TRUE(page.read_until([&] { return page.closed; }, std::chrono::seconds(30)));
}

// A page that reads slowly but steadily holds the server to its own pace, as one that stops does:
// what the host has written to the page counts as taken only once its last byte is out, so a trickle
// of reading frees no more than it read.
TEST(DevHost, APageThatReadsSlowlyHoldsTheServerToItsPace) {
  FloodSession flood;
  ASSERT_NO_FATAL_FAILURE(flood.open());
  auto& page = flood.page;
  pid_t host_pid = flood.host.child.pid();
  uint64_t rss_before = resident_bytes(host_pid);
  pid_t seq = flood.start_flood();
  ASSERT_GT(seq, 0) << "the command never started";

  // About 64 KiB every 100 ms: first 5 s for every buffer on the way to fill, then 30 s measured,
  // some 20 MB of a flood three times as big. A host that counted a message as taken before its last
  // byte was out would run ahead by what the sender may have waiting at each write the socket takes,
  // a lead that grows with every one of them.
  auto written_at = [&] { return proc_value(seq, "io", "wchar:"); };
  uint64_t read_bytes = 0, rss_most = 0;
  auto read_slowly = [&](int rounds) {
    for (int i = 0; i < rounds; ++i) {
      for (auto& m : page.ws.read_piece(std::chrono::milliseconds(100), &read_bytes)) page.take(m);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      rss_most = std::max(rss_most, resident_bytes(host_pid));
    }
  };
  read_slowly(50);
  auto written_start = written_at();
  ASSERT_TRUE(written_start) << "the server wrote everything while the page read " << read_bytes << " bytes";
  size_t output_start = page.output.size();
  uint64_t read_start = read_bytes;
  read_slowly(300);
  auto written_end = written_at();
  ASSERT_TRUE(written_end) << "the server wrote everything while the page read " << read_bytes << " bytes";
  uint64_t server_moved = *written_end - *written_start;
  uint64_t page_got = page.output.size() - output_start;
  ASSERT_GT(read_bytes - read_start, 4u << 20) << "the page read too little to judge the pace";
  std::printf("slow page: read %llu bytes in the measured 30 s; output %llu, the server moved %llu; host at most %llu MB\n",
              (unsigned long long)(read_bytes - read_start), (unsigned long long)page_got,
              (unsigned long long)server_moved, (unsigned long long)(rss_most >> 20));
  // The server moves as far as the page reads, not further: what waits on the way is already full.
  // The terminal gives the page a carriage return before each line feed, one byte more for every
  // eight the server writes in lines of seven digits (where the measured stretch of the flood lies).
  uint64_t server_as_output = server_moved + server_moved / 8;
  EXPECT_LT(server_as_output, page_got + (3u << 20))
      << "the server ran ahead of the page: moved " << server_moved << ", the page got " << page_got;
  EXPECT_GT(server_moved, page_got / 2) << "the server did not keep up with the page: moved " << server_moved
                                        << ", the page got " << page_got;
  EXPECT_LT(rss_most, rss_before + (48u << 20) + kQuarantineBytes) << "before " << rss_before << ", at most " << rss_most;
}
