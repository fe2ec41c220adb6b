// Large work through the development host, measured in its own process: a folder of a million files
// listed over FTP and over SFTP, twice in a row. The listing peaks within a few hundred MB, and once
// it is answered the host is back near its size before it.
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "../fixtures/ftp_servers.hpp"
#include "../fixtures/process.hpp"
#include "../fixtures/sshd.hpp"
#include "lib/json.hpp"
#include "tests/support/proc_status.hpp"
#include "running_devhost.hpp"
#include "support/build_kind.hpp"

using namespace sk;
using namespace sk::testing;

namespace {

// A million; a tenth of it under AddressSanitizer, whose build lists it ten times slower.
constexpr size_t kEntries = kUnderAddressSanitizer ? 100'000 : 1'000'000;

// How often `needle` occurs in `text`.
size_t occurrences(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// The host's answer to the call with this id; the page accepts every server key asked about meanwhile.
std::string reply_text(WsClient& ws, int id) {
  const std::string head = R"({"t":"reply","id":)" + std::to_string(id) + ",";
  for (;;) {
    auto m = ws.next(std::chrono::seconds(300));
    if (!m || m->opcode != 1) return "";
    if (m->data.rfind(head, 0) == 0) return std::move(m->data);
    if (m->data.size() > 100000) continue;
    Json j = Json::parse(m->data);
    if (j["t"] == "event" && j["event"] == "ssh://hostkey")
      ws.send_text(json::dump_compact(Json{{"t", "invoke"}, {"id", 999}, {"cmd", "hostkey_respond"},
                                           {"args", {{"requestId", j["payload"]["requestId"]}, {"accept", true}}}}));
  }
}

// The name of the folder's last file.
std::string last_name() {
  char name[32];
  std::snprintf(name, sizeof name, "arquivo-%07zu.txt", kEntries);
  return name;
}

uint64_t peak_bytes(pid_t pid) { return proc_value(pid, "status", "VmHWM:").value_or(0) * 1024; }

// Connects a file session "f" on a fresh host with `connect_args`, then lists `folder` twice: each
// answer must hold the million entries and the last one as `last_entry` gives it; each peak and what
// is kept after are measured against the host's size before.
void list_a_million_twice(const Json& connect_args, const std::string& folder, const std::string& last_entry) {
  RunningDevHost host;
  ASSERT_NE(host.port, 0) << "ready line: " << host.line;
  WsClient ws;
  ASSERT_EQ(ws.connect(host.port, "/bridge?token=" + host.token, host.origin()), 101);
  ASSERT_TRUE(ws.send_text(R"({"t":"listen","event":"ssh://hostkey"})"));
  ASSERT_TRUE(ws.send_text(json::dump_compact(Json{{"t", "invoke"}, {"id", 1}, {"cmd", "files_connect"}, {"args", connect_args}})));
  std::string connected = reply_text(ws, 1);
  ASSERT_NE(connected.find(R"("ok":)"), std::string::npos) << connected;

  const pid_t pid = host.child.pid();
  const uint64_t before = resident_bytes(pid);
  // What a listing of this size may take at its height: its entries, the server's names (SFTP) and
  // the answer's text (measured: 390-450 MB over FTP, 415-490 MB over SFTP); and what the host may
  // keep of it once it is answered (measured: 1-2 MB). Under AddressSanitizer each entry's allocations
  // carry their red zones and shadow besides the quarantine (measured for the tenth: 340-460 MB).
  const uint64_t peak_room = kUnderAddressSanitizer ? 6 * (56u << 20) + kQuarantineBytes : (560u << 20);
  const uint64_t kept_room = 64u << 20;
  for (int id = 2; id <= 3; ++id) {
    SCOPED_TRACE("listing " + std::to_string(id - 1));
    ASSERT_TRUE(ws.send_text(json::dump_compact(
        Json{{"t", "invoke"}, {"id", id}, {"cmd", "sftp_list"}, {"args", {{"sessionId", "f"}, {"path", folder}}}})));
    std::string answer = reply_text(ws, id);
    const std::string start = R"({"t":"reply","id":)" + std::to_string(id) + R"(,"ok":{"path":")" + folder + R"(","entries":[)";
    ASSERT_EQ(answer.rfind(start, 0), 0u) << answer.substr(0, 300);
    EXPECT_EQ(occurrences(answer, R"({"name":"arquivo-)"), kEntries);
    EXPECT_NE(answer.find(last_entry), std::string::npos) << last_entry;
    answer = std::string();
    const uint64_t peak = peak_bytes(pid);
    std::printf("listing of %zu entries: host at %llu MB before, peak %llu MB\n", kEntries,
                (unsigned long long)(before >> 20), (unsigned long long)(peak >> 20));
    EXPECT_LT(peak, before + peak_room) << "before " << before << ", peak " << peak;
    // The allocator's arenas are glibc's: under AddressSanitizer its own allocator keeps what it likes.
    if (!kUnderAddressSanitizer) {
      bool given_back = eventually([&] { return resident_bytes(pid) < before + kept_room; }, std::chrono::seconds(20));
      std::printf("after it: %llu MB\n", (unsigned long long)(resident_bytes(pid) >> 20));
      EXPECT_TRUE(given_back) << "before " << before << ", after " << resident_bytes(pid);
    }
  }
}

}  // namespace

TEST(DevHostMemory, AnFtpListingOfAMillionFilesPeaksWithinAFewHundredMBAndIsGivenBack) {
  OddFtpd server(OddFtpdOptions().with_modes({"list-many-" + std::to_string(kEntries)}));
  Json connection{{"id", "ftp"},
                  {"protocol", "ftp"},
                  {"ftp",
                   {{"host", "127.0.0.1"}, {"port", server.port()}, {"username", ""}, {"security", "none"},
                    {"passive", true}, {"connectTimeoutSecs", 15}}}};
  list_a_million_twice({{"sessionId", "f"}, {"connection", connection}}, "/",
                       R"({"name":")" + last_name() + R"(","path":"/)" + last_name() +
                           R"(","kind":"file","isDir":false,"size":)" + std::to_string(kEntries) +
                           R"(,"modified":1579132800,"permissions":null})");
}

TEST(DevHostMemory, AnSftpListingOfAMillionFilesPeaksWithinAFewHundredMBAndIsGivenBack) {
  TempDir dir("devhost-sftp-million");
  write_text(dir / "fake.json", json::dump_compact(Json{{"generated_dirs", {{"/grande", kEntries}}}, {"readdir_batch", 2000}}));
  const std::string password = "s3nha-da-listagem";
  Sshd server(dir / "sshd", {.root_password = password,
                             .sftp_subsystem = "/usr/bin/python3 " + source_path("/tests/fixtures/fake_sftp_server.py ") +
                                               (dir / "fake.json").string() + " " + (dir / "requests.log").string()});
  Json connection{{"id", "sftp"},
                  {"protocol", "sftp"},
                  {"ssh",
                   {{"host", "127.0.0.1"}, {"port", server.port()}, {"username", "root"}, {"auth", {{"method", "password"}}}}}};
  list_a_million_twice({{"sessionId", "f"}, {"connection", connection}, {"secret", {{"password", password}}}}, "/grande",
                       R"({"name":")" + last_name() + R"(","path":"/grande/)" + last_name() +
                           R"(","kind":"file","isDir":false,"size":)" + std::to_string(kEntries) +
                           R"(,"modified":1700000000,"permissions":"-rw-r--r--"})");
}
