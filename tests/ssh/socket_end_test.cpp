// The connection's socket at its end is closed once, by libssh or by the program, never by both:
// every close() of this program is recorded while a case runs (an interposed close), and the libssh
// version the program may ask for can be made to read as a newer one.
#include <dlfcn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <vector>

#include "tests/fixtures/flood_sshd.hpp"
#include "tests/fixtures/net.hpp"
#include "tests/ssh/ssh_fixture.hpp"
#include "tests/support/build_kind.hpp"
#include "tests/support/command_checks.hpp"

#if defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define SKARVEL_SANITIZER_CLOSE 1
#endif
#endif
#if defined(SKARVEL_UNDER_ASAN) || defined(__SANITIZE_THREAD__)
#define SKARVEL_SANITIZER_CLOSE 1
#endif

namespace {

struct RecordedClose {
  int fd = -1;
  pid_t thread = 0;
  bool failed = false;  // EBADF: the number was not open
};

std::atomic<bool> g_recording{false};
std::atomic<bool> g_newer_libssh{false};
std::mutex g_closes_mutex;
std::vector<RecordedClose> g_closes;

}  // namespace

// Under a sanitizer its runtime keeps close() for itself: nothing is interposed there.
#ifndef SKARVEL_SANITIZER_CLOSE
extern "C" int close(int fd) {
  if (!g_recording.load()) return int(::syscall(SYS_close, fd));
  RecordedClose r{fd, pid_t(::syscall(SYS_gettid)), false};
  const int rc = int(::syscall(SYS_close, fd));
  const int err = errno;
  r.failed = rc != 0 && err == EBADF;
  {
    std::lock_guard lk(g_closes_mutex);
    g_closes.push_back(r);
  }
  errno = err;
  return rc;
}

// libssh's answer to a version check, or a newer one (0.11.1) when asked to.
extern "C" const char* ssh_version(int req_version) {
  using Fn = const char* (*)(int);
  static Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "ssh_version"));
  if (g_newer_libssh.load()) return "0.11.1";
  return real ? real(req_version) : nullptr;
}
#endif

using namespace sk;
using namespace sk::testing;

// However the connection ends (the server's DISCONNECT, which libssh answers by closing the socket;
// our ssh_close; the server gone), and whatever version libssh reports, the thread that closed the
// connection's socket closed that number once.
// Not built where close() belongs to a sanitizer's runtime.
#ifndef SKARVEL_SANITIZER_CLOSE
TEST_F(SshTest, TheConnectionsSocketIsClosedOnce) {
  FloodSshd server(test_root() / "socket-end", {.password = kRootPassword});
  struct Case {
    const char* name;
    std::function<void(const std::string& id)> end;
    bool newer_libssh;
  };
  auto write = [&](const std::string& id, const std::string& text) {
    ASSERT_TRUE(succeeded(sh().invoke("ssh_write", write_args(id, text))));
  };
  const Case cases[] = {
      {"the server's DISCONNECT", [&](const std::string& id) { write(id, "disconnect\n"); }, false},
      {"the server's DISCONNECT, libssh reading as 0.11", [&](const std::string& id) { write(id, "disconnect\n"); }, true},
      {"ssh_close", [&](const std::string& id) { ASSERT_TRUE(succeeded(sh().invoke("ssh_close", {{"sessionId", id}}))); }, false},
      {"ssh_close, libssh reading as 0.11",
       [&](const std::string& id) { ASSERT_TRUE(succeeded(sh().invoke("ssh_close", {{"sessionId", id}}))); }, true},
  };
  int round = 0;
  auto run = [&](const Case& c, bool record) {
    SCOPED_TRACE(c.name);
    const size_t threads_before = own_thread_count();
    uint32_t k = next_channel();
    std::string id = "socket-end-" + std::to_string(++round);
    Json args{{"sessionId", id}, {"connection", connection(server.port(), password_auth())}, {"cols", 80},
              {"rows", 24}, {"secret", {{"password", kRootPassword}}}};
    ASSERT_TRUE(succeeded(sh().invoke("ssh_open", {{"args", args}, {"onEvent", {{"__channel", k}}}})));
    auto ch = sh().channel(k);
    write(id, "flood 0\n");
    ASSERT_TRUE(ch->wait_for([](const auto& m) { return output_of(m).find("<<FIM ") != std::string::npos; }));
    auto sockets = own_connection_descriptors(server.port());
    ASSERT_EQ(sockets.size(), 1u);
    const int socket_fd = sockets[0];
    {
      std::lock_guard lk(g_closes_mutex);
      g_closes.clear();
    }
    g_newer_libssh = c.newer_libssh;
    g_recording = record;
    c.end(id);
    ASSERT_TRUE(ch->wait_for(has_closed));
    // The connection's thread has ended: every close of its socket is in.
    bool ended = eventually([&] { return own_connections_to(server.port()) == 0 && own_thread_count() <= threads_before; },
                            std::chrono::seconds(30));
    g_recording = false;
    g_newer_libssh = false;
    ASSERT_TRUE(ended) << own_connections_to(server.port()) << " connections, " << own_thread_count() << " threads";
    if (!record) return;

    std::vector<RecordedClose> closes;
    {
      std::lock_guard lk(g_closes_mutex);
      closes = g_closes;
    }
    // The first close of the number is the socket's (nobody else can hold the number before); the
    // number may be taken and closed since by others, never closed again by the thread that closed it.
    auto first = std::find_if(closes.begin(), closes.end(), [&](const RecordedClose& r) { return r.fd == socket_fd; });
    ASSERT_NE(first, closes.end()) << "the connection's socket was never closed";
    EXPECT_FALSE(first->failed);
    size_t again = 0, not_open = 0;
    for (auto r = first + 1; r != closes.end(); ++r) {
      if (r->fd != socket_fd || r->thread != first->thread) continue;
      ++again;
      not_open += r->failed;
    }
    EXPECT_EQ(again, 0u) << "descriptor " << socket_fd << " closed again (" << not_open << " of them not open)";
  };
  // Once first, so that whatever the program keeps running for good runs already.
  run(cases[2], false);
  for (const auto& c : cases) run(c, true);
}
#endif
