// rdp_close in every state of a connecting session, in every security mode: while it waits for the first
// answer of a server that never answers or one whose answer announces 65,535 bytes and then trickles;
// sent in the same write as the open; and what each attempt leaves behind once closed.
#include <poll.h>

#include <atomic>
#include <memory>
#include <vector>
#include <thread>

#include "rdp/open.hpp"
#include "rdp/open_args.hpp"
#include "tests/rdp/rdp_fixture.hpp"
#include "tests/fixtures/process.hpp"
#include "tests/support/run_task.hpp"
#include "tests/support/command_checks.hpp"
#include "tests/support/openings_left.hpp"

using namespace sk;

namespace {

// One connection's server: reads the client's Connection Request; silent, or answering with a TPKT
// header of 65,535 bytes followed by one byte every 100 ms.
class StallingServer {
 public:
  explicit StallingServer(bool trickle) : trickle_(trickle) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~StallingServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    int c = conn_.load();
    if (c >= 0) ::shutdown(c, SHUT_RDWR);
    thread_.join();
    if (c >= 0) ::close(c);
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  // The whole Connection Request (19 bytes at least) has arrived.
  bool request_in() const { return received_.load() >= 19; }
  // The peer closed the connection.
  bool peer_gone() const { return peer_gone_.load(); }

 private:
  void serve() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    conn_ = c;
    uint8_t buf[512];
    while (!stop_ && received_ < 19) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) {
        peer_gone_ = true;
        return;
      }
      received_ += size_t(n);
    }
    if (trickle_) {
      const uint8_t header[] = {3, 0, 0xFF, 0xFF};
      ::send(c, header, sizeof header, MSG_NOSIGNAL);
    }
    while (!stop_) {
      if (trickle_) {
        uint8_t b = 0;
        if (::send(c, &b, 1, MSG_NOSIGNAL) < 0) break;
      }
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 100) > 0) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
      }
    }
    peer_gone_ = true;
  }

  bool trickle_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<int> conn_{-1};
  std::atomic<size_t> received_{0};
  std::atomic<bool> stop_{false}, peer_gone_{false};
};

}  // namespace

TEST(RdpClose, EndsASessionWaitingForTheFirstAnswerInEveryMode) {
  RdpTestShell t("close");
  struct Case {
    std::string security;
    bool trickle;
    std::unique_ptr<StallingServer> server;
    std::string id;
    uint32_t channel;
  };
  std::vector<Case> cases;
  uint32_t k = 100;
  for (const char* security : {"auto", "nla", "tls", "rdp"})
    for (bool trickle : {false, true})
      cases.push_back({security, trickle, std::make_unique<StallingServer>(trickle),
                       std::string("close-") + security + (trickle ? "-trickle" : "-silent"), ++k});
  // All at once: each waits for its server while the others do.
  for (auto& c : cases) {
    auto r = t.open(R"({"host":"127.0.0.1","security":")" + c.security + R"(","port":)" +
                        std::to_string(c.server->port()) + "}",
                    c.channel, c.id);
    ASSERT_TRUE(r) << r.error();
  }
  for (auto& c : cases) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!c.server->request_in() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(c.server->request_in()) << c.id;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the trickle has begun
  for (auto& c : cases) ASSERT_TRUE(succeeded(t.sh.invoke("rdp_close", Json{{"sessionId", c.id}})));
  for (auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto closed = t.wait_closed(c.channel, std::chrono::seconds(10));
    ASSERT_TRUE(closed) << "rdp_close did not end the session";
    EXPECT_EQ((*closed)["reason"], "conexão cancelada");
    EXPECT_TRUE((*closed)["error"].get<bool>());
    // The connection to the server is closed too.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!c.server->peer_gone() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(c.server->peer_gone());
  }
  EXPECT_TRUE(app_state().rdp_sessions.empty());
}

namespace {

// Accepts every connection and holds it open without reading or writing (in a process of its own),
// reporting each one.
class SilentServer {
 public:
  SilentServer()
      : server_([](int listener, int report) {
          for (;;) {
            int c = ::accept(listener, nullptr, nullptr);  // held until the process is killed
            if (c < 0 || !ForkedServer::report(report)) return;
          }
        }) {}
  uint16_t port() const { return server_.port(); }
  // Connections accepted so far.
  size_t accepted() { return server_.reports(); }

 private:
  ForkedServer server_;
};

// When the close is sent: once the server holds the connection, straight after the open has
// answered, or in the same write as the open (it then finds the opening before the open's task has
// begun, and the open answers that it was cancelled).
enum class CloseAt { Connected, Answered, SameBatch };

struct CloseAttempts {
  RdpTestShell& t;
  SilentServer& server;
  uint32_t channel = 200;

  // One attempt, closed at `when`; checks that it ends cancelled.
  void run(const std::string& security, const std::string& id, CloseAt when) {
    size_t before = server.accepted();
    Json args = {{"sessionId", id}, {"connectionId", "c-" + id},
                 {"rdp", {{"host", "127.0.0.1"}, {"port", server.port()}, {"security", security}}},
                 {"width", 800}, {"height", 600}, {"secret", nullptr}};
    std::pair<std::string, Json> open{"rdp_open", Json{{"args", args}, {"onEvent", {{"__channel", ++channel}}}}};
    std::pair<std::string, Json> close{"rdp_close", Json{{"sessionId", id}}};
    if (when == CloseAt::SameBatch) {
      // The opening was registered as its call came: the close ends it before anything starts.
      auto answers = t.sh.invoke_batch({open, close});
      ASSERT_TRUE(answers[1]) << answers[1].error();
      if (!answers[0]) {
        EXPECT_EQ(answers[0].error(), "conexão cancelada") << id;
        EXPECT_FALSE(app_state().rdp_sessions.find(id)) << id;
        EXPECT_EQ(server.accepted(), before) << id << ": a closed opening connected";
        EXPECT_TRUE(openings_end()) << openings_left();
        return;
      }
      // On a loaded machine the open's task can register its session before the interface thread
      // reaches the close: the close then ends that session, as below.
    } else {
      auto r = t.sh.invoke(open.first, open.second);
      ASSERT_TRUE(r) << r.error();
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (when == CloseAt::Connected && server.accepted() == before && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (when == CloseAt::Connected) {
        ASSERT_GT(server.accepted(), before) << id << ": the session never connected";
      }
      auto c = t.sh.invoke(close.first, close.second);
      ASSERT_TRUE(c) << c.error();
    }
    auto closed = t.wait_closed(channel, std::chrono::seconds(10));
    ASSERT_TRUE(closed) << id << ": rdp_close did not end the session";
    EXPECT_EQ((*closed)["reason"], "conexão cancelada") << id;
    EXPECT_TRUE((*closed)["error"].get<bool>()) << id;
    EXPECT_TRUE(openings_end()) << openings_left();
  }
};

}  // namespace

// Each attempt's socket and thread go with its close, while the server still holds the connection.
TEST(RdpClose, ReleasesTheSocketAndThreadOfEachAttemptAtOnce) {
  RdpTestShell t("close-release");
  SilentServer server;
  CloseAttempts attempts{t, server};
  attempts.run("auto", "warm-up", CloseAt::Connected);  // loads the protocol library, starts the runtime's helpers
  ASSERT_TRUE(back_to(own_descriptor_count(), own_thread_count()));
  size_t fds = own_descriptor_count(), threads = own_thread_count();
  const CloseAt moments[] = {CloseAt::Connected, CloseAt::Answered, CloseAt::SameBatch};
  for (int i = 0; i < 10; ++i) {
    const char* security = i % 2 ? "rdp" : "auto";
    attempts.run(security, "release-" + std::to_string(i), moments[i % 3]);
  }
  EXPECT_TRUE(back_to(fds, threads)) << "descriptors " << fds << " -> " << own_descriptor_count() << ", threads "
                                     << threads << " -> " << own_thread_count();
  EXPECT_TRUE(app_state().rdp_sessions.empty());
}

// A close sent in the same write as its open ends the opening in every security mode: nothing connects.
TEST(RdpClose, ACloseSentWithItsOpenEndsTheSession) {
  RdpTestShell t("close-batch");
  SilentServer server;
  CloseAttempts attempts{t, server};
  for (const char* security : {"auto", "nla", "tls", "rdp"}) {
    SCOPED_TRACE(security);
    attempts.run(security, std::string("batch-") + security, CloseAt::SameBatch);
  }
  EXPECT_TRUE(app_state().rdp_sessions.empty());
}

// An opening closed before it registered, whose close came while it was held (its continuation
// waiting behind a step that holds its executor), and an opening of the same id sent after the close
// that registers meanwhile: the earlier one, let go, takes no entry, so the later session keeps the id
// and a close ends its connection.
TEST(RdpClose, AnOpeningClosedBeforeItRegisteredLeavesTheIdToTheLaterOne) {
  using sk::testing::eventually;
  RdpTestShell t("close-later-keeps");
  StallingServer later(false);
  const std::string id = "mesmo-id";
  auto rdp_args = [&](uint16_t port) {
    return Json{{"sessionId", id}, {"connectionId", "c-" + id},
                {"rdp", {{"host", "127.0.0.1"}, {"port", port}, {"security", "tls"}}},
                {"width", 800}, {"height", 600}, {"secret", nullptr}};
  };
  auto earlier_args = json::read_rdp_open_args(rdp_args(free_tcp_port()));
  ASSERT_TRUE(earlier_args);
  auto opening = rdp_openings().begin(id);
  auto strand = asio::make_strand(Runtime::get().io());
  std::promise<void> let_go;
  auto held = let_go.get_future().share();
  // On the strand: the hold is queued behind the opening's first step, so it takes the strand as soon
  // as the opening first waits (for the protocol library), and the opening's next step waits for it.
  auto earlier = [](RdpOpenArgs args, std::shared_ptr<Opening> opening, std::shared_future<void> held) -> Task<Status> {
    auto ex = co_await asio::this_coro::executor;
    asio::post(ex, [held] { held.wait(); });
    auto r = co_await rdp_open(std::move(args), std::make_shared<RecordingChannel>(), std::move(opening));
    co_return r;
  };
  std::promise<Status> earlier_done;
  auto earlier_answer = earlier_done.get_future();
  spawn_task(strand, [](Task<Status> work, std::promise<Status>* done) -> Task<void> {
    auto r = co_await std::move(work);
    done->set_value(std::move(r));
  }(earlier(std::move(*earlier_args), opening, held), &earlier_done));
  opening.reset();

  ASSERT_TRUE(t.sh.invoke("rdp_close", Json{{"sessionId", id}}));
  auto r = t.open(rdp_args(later.port()).at("rdp").dump(), 300, id, 800, 600);
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(eventually([&] { return later.request_in(); }, std::chrono::seconds(20))) << "the later one never connected";
  let_go.set_value();
  ASSERT_EQ(earlier_answer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto e = earlier_answer.get();
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().display(), "conexão cancelada");

  ASSERT_TRUE(t.sh.invoke("rdp_close", Json{{"sessionId", id}}));
  EXPECT_TRUE(eventually([&] { return later.peer_gone(); }, std::chrono::seconds(10)))
      << "the close did not reach the later session";
  EXPECT_TRUE(t.wait_closed(300, std::chrono::seconds(10)));
  EXPECT_TRUE(eventually([] { return app_state().rdp_sessions.empty(); }));
  EXPECT_TRUE(openings_end()) << openings_left();
}
