// A dynamic tunnel under a desktop's usual limit of 1,024 descriptors: clients that connect and never
// finish their SOCKS5 handshake cannot starve the program, and an accept loop that ran out of
// descriptors takes clients again once some are free.
#include <poll.h>
#include <sys/resource.h>

#include "lib/limits.hpp"
#include "tests/fixtures/process.hpp"
#include "tests/tunnel/tunnel_fixture.hpp"

using namespace sk;
using namespace sk::testing;

namespace {

// This process's soft limit of open descriptors, set for the life of the object.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

// This process's open descriptors, each with what it refers to.
std::map<int, std::string> open_descriptors() {
  std::map<int, std::string> out;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    out[std::stoi(e.path().filename().string())] = fs::read_symlink(e.path(), ec).string();
  }
  return out;
}

// The descriptors of `now` that `before` did not have.
std::string added(const std::map<int, std::string>& before, const std::map<int, std::string>& now) {
  std::string out;
  for (const auto& [fd, what] : now)
    if (!before.count(fd) || before.at(fd) != what) {
      out += std::to_string(fd) + " " + what + "\n";
      if (what.rfind("socket:[", 0) == 0)
        out += run_output("ss -tanpe | grep 'ino:" + what.substr(8, what.size() - 9) + " '");
    }
  return out;
}

// Connects `idle` clients that send nothing and `half` that send a greeting announcing two methods
// and name only one, keeps them all open, then prints "ready" and waits to be stopped.
constexpr const char* kStalledClients = R"(
import resource, socket, sys, time
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
port, idle, half = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
held = []
for i in range(idle + half):
    s = socket.create_connection(("127.0.0.1", port))
    if i >= idle:
        s.sendall(b"\x05\x02\x00")
    held.append(s)
print("ready", flush=True)
time.sleep(3600)
)";

// Whether the peer of `fd` has closed it (end of file or reset), waiting at most `limit`.
bool closed_by_peer(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, int(limit.count())) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

const std::string kSocksGranted("\x05\x00\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);

class SocksLimitsTest : public SshTest {
 protected:
  void TearDown() override {
    for (int i = 0; i < 100 && !world().sshd().descendants().empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  TunnelWorld& world() { return TunnelWorld::get(); }
  CmdResult start(const Json& tunnel, const std::string& conn_id) {
    return sh().invoke("tunnel_start", {{"tunnel", tunnel}, {"connection", world().connection(conn_id)}});
  }
  CmdResult stop(const std::string& id) { return sh().invoke("tunnel_stop", {{"tunnelId", id}}); }
  std::string big_url() const { return "http://127.0.0.1:" + std::to_string(TunnelWorld::get().http4()) + "/big"; }
};

}  // namespace

TEST_F(SocksLimitsTest, StalledHandshakesCannotStarveTheProgramAndTheirDescriptorsComeBack) {
  DescriptorLimit limit(1024);
  uint16_t socks = start_on_free_port([&](uint16_t port) {
    tunnel_started(start(tunnel_json("flooded", "dynamic", port, "c-flooded"), "c-flooded"));
  });
  auto at_start = open_descriptors();

  Child stalled = Child::start({"/usr/bin/python3", "-c", kStalledClients, std::to_string(socks), "1000", "500"}, {},
                               true, -1, true);
  auto ready = stalled.read_line(std::chrono::seconds(60));
  ASSERT_EQ(ready.value_or("(nothing)"), "ready");

  // With all 1,500 still connected: a real SOCKS5 client gets through.
  EXPECT_EQ(fetch_sha(big_url(), "--socks5 127.0.0.1:" + std::to_string(socks)), world().body_sha());
  // The stalled clients are closed within the handshake's time: the program's descriptors are back
  // where they were, while the clients still hold their ends.
  std::map<int, std::string> now;
  EXPECT_TRUE(eventually([&] { return (now = open_descriptors()).size() <= at_start.size() + 1; }, std::chrono::seconds(30)))
      << "opened since the start (the stalled clients' output pipe aside):\n" << added(at_start, now);
  // The program opens another SSH connection and saves its workspace.
  start_on_free_port([&](uint16_t port) {
    tunnel_started(start(tunnel_json("beside", "local", port, "c-beside", {{"127.0.0.1", world().http4()}}), "c-beside"));
  });
  auto saved = sh().invoke("workspace_save", {{"workspace", Json::parse(R"({"version":1,"settings":{},"projects":[]})")}});
  EXPECT_TRUE(saved) << saved.error();
  EXPECT_EQ(*stop("beside"), Json(true));
  stalled.stop();
  EXPECT_EQ(*stop("flooded"), Json(true));
}

TEST_F(SocksLimitsTest, AcceptLoopOutOfDescriptorsTakesClientsAgainOnceSomeAreFree) {
  DescriptorLimit limit(1024);
  uint16_t socks = start_on_free_port([&](uint16_t port) {
    tunnel_started(start(tunnel_json("starved", "dynamic", port, "c-starved"), "c-starved"));
  });

  // Every descriptor but one taken; the client takes the last, so the tunnel cannot accept it.
  std::vector<int> taken;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
  ASSERT_EQ(errno, EMFILE);
  ::close(taken.back());
  taken.pop_back();
  int client = dial(socks);
  ASSERT_GE(client, 0) << std::strerror(errno);
  // Long enough for several failed accepts and the longest pause between them.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  for (int fd : taken) ::close(fd);

  timeval tv{10, 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  EXPECT_EQ(socks5_connect(client, world().http4()), kSocksGranted) << std::strerror(errno);
  ::close(client);
  EXPECT_EQ(fetch_sha(big_url(), "--socks5 127.0.0.1:" + std::to_string(socks)), world().body_sha());
  EXPECT_EQ(*stop("starved"), Json(true));
}

// The cap on handshakes in progress, apart from their time limit: with as many stalled clients as the
// cap, all stay connected; one more closes the oldest at once (long before its handshake time has
// passed) and no other; a real client still gets through beside them, and behind a flood of stalled
// ones.
TEST_F(SocksLimitsTest, OneHandshakeMoreThanTheCapClosesTheOldestAtOnce) {
  uint16_t socks = start_on_free_port([&](uint16_t port) {
    tunnel_started(start(tunnel_json("capped", "dynamic", port, "c-capped"), "c-capped"));
  });
  std::vector<int> stalled;
  auto dial_stalled = [&] {
    int fd = dial(socks);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    stalled.push_back(fd);
  };
  auto oldest_dialled = std::chrono::steady_clock::now();
  dial_stalled();
  // A live client behind the oldest one: it gets through, and by then the oldest is being served.
  int live = dial(socks);
  ASSERT_GE(live, 0);
  EXPECT_EQ(socks5_connect(live, world().http4()), kSocksGranted);
  ::close(live);
  while (stalled.size() < limits::kSocksHandshakesPerTunnel) dial_stalled();
  for (size_t i = 0; i < stalled.size(); ++i)
    ASSERT_FALSE(closed_by_peer(stalled[i], std::chrono::milliseconds(0))) << "client " << i << " of the cap was closed";

  dial_stalled();
  ASSERT_TRUE(closed_by_peer(stalled[0], std::chrono::seconds(30))) << "the oldest was never closed";
  EXPECT_LT(std::chrono::steady_clock::now() - oldest_dialled, limits::kSocksHandshakeTime)
      << "the oldest was closed by its time limit, not by the cap";
  for (size_t i = 1; i < stalled.size(); ++i)
    EXPECT_FALSE(closed_by_peer(stalled[i], std::chrono::milliseconds(0))) << "client " << i << " was closed too";

  // A flood of three times the cap: a real client still gets through.
  while (stalled.size() < 4 * limits::kSocksHandshakesPerTunnel) dial_stalled();
  EXPECT_EQ(fetch_sha(big_url(), "--socks5 127.0.0.1:" + std::to_string(socks)), world().body_sha());
  for (int fd : stalled) ::close(fd);
  EXPECT_EQ(*stop("capped"), Json(true));
}
