// The program's sockets stay its own in the real desktop window, driven through WebDriver against a
// real sshd: WebKit starts a web process for an embedded page while a tunnel runs with a client on
// it; no web or network process of the window holds a socket of the program's, and once the tunnel
// is stopped its client sees its connection end and its port is free at once: the tunnel starts
// again on it.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <set>

#include "../fixtures/net.hpp"
#include "../fixtures/process.hpp"
#include "../fixtures/sshd.hpp"
#include "../fixtures/webdriver.hpp"
#include "lib/json.hpp"
#include "support/build_paths.hpp"

using namespace sk;
using namespace sk::testing;

namespace {

constexpr const char* kTunnelPassword = "s3nha-dos-descritores";

// The sockets a process holds, by inode ("socket:[N]").
std::set<std::string> sockets_of(pid_t pid) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::string target = std::filesystem::read_symlink(it->path(), ec).string();
    if (target.rfind("socket:", 0) == 0) out.insert(target);
  }
  return out;
}

// Whether a listener of this test can take 127.0.0.1:port (its address reused past connections that
// wait out their close, never past another listener).
bool can_listen_on(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = loopback_address(port);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

// Who holds the port, as ss tells it.
std::string holders_of(uint16_t port) {
  Child ss = Child::start({"/bin/sh", "-c", "ss -tanp | grep ':" + std::to_string(port) + " '"}, {}, true);
  return ss.read_all(std::chrono::seconds(10));
}

}  // namespace

TEST(DesktopDescriptors, AWebProcessStartedWhileATunnelRunsHoldsNoneOfItsSockets) {
  TempDir dir("desktop-descriptors");
  Sshd server(dir / "sshd", {.root_password = kTunnelPassword});
  TempDir site{"desktop-descriptors-site"};
  write_text(site / "pagina.html", "<!doctype html><title>Embutida</title><body>embutida</body>");
  const uint16_t http_port = free_tcp_port();
  Child http = Child::start({"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory",
                             site.path().string(), std::to_string(http_port)},
                            {}, true, -1, true);
  ASSERT_TRUE(wait_for_port(http_port));

  DesktopDriver app(desktop_program());
  ASSERT_TRUE(app.wait_for("window.__SKARVEL_BRIDGE__")) << "the window's page has no bridge";
  auto invoke = [&](const std::string& cmd, const Json& args) {
    return app.run_async(
        "const done = arguments[2];"
        "window.__SKARVEL_BRIDGE__.invoke(arguments[0], arguments[1]).then(v => done({ok: v}), e => done({error: String(e)}));",
        Json::array({cmd, args}));
  };
  const auto data_home = app.data_dir().parent_path();
  auto webkit_processes = [&] {
    auto all = window_processes(data_home, "WebKitWebProces");
    auto network = window_processes(data_home, "WebKitNetworkPr");
    all.insert(all.end(), network.begin(), network.end());
    return all;
  };
  const auto programs = window_processes(data_home, "velmora");
  ASSERT_EQ(programs.size(), 1u);
  const pid_t program = programs.front();

  // The tunnel, on a connection with the vault's password; the server's key is accepted by the page.
  app.run_async(
      "const done = arguments[0]; const b = window.__SKARVEL_BRIDGE__;"
      "b.listen('ssh://hostkey', p => b.invoke('hostkey_respond', {requestId: p.requestId, accept: true}))"
      ".then(() => done(null));");
  const uint16_t port = free_tcp_port();
  Json tunnel = {{"id", "t"}, {"name", "túnel"}, {"kind", "local"}, {"sshConnectionId", "c-t"},
                 {"bindHost", "127.0.0.1"}, {"bindPort", port}, {"destHost", "127.0.0.1"}, {"destPort", server.port()}};
  Json connection = {{"id", "c-t"},
                     {"ssh", {{"host", "127.0.0.1"}, {"port", server.port()}, {"username", "root"},
                              {"auth", {{"method", "password"}}}}}};
  ASSERT_TRUE(invoke("vault_create", {{"password", "mestra-dos-descritores"}}).contains("ok"));
  ASSERT_TRUE(invoke("secret_patch", {{"id", "c-t"}, {"patch", {{"password", {{"op", "set"}, {"value", kTunnelPassword}}}}}})
                  .contains("ok"));
  Json started = invoke("tunnel_start", {{"tunnel", tunnel}, {"connection", connection}});
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  int client = dial(port);
  ASSERT_GE(client, 0);
  // The server's banner line, whole: nothing more comes until the client speaks.
  std::string banner;
  for (char c; banner.find('\n') == std::string::npos && ::recv(client, &c, 1, 0) == 1;) banner += c;
  ASSERT_EQ(banner.rfind("SSH-", 0), 0u) << banner;

  // An embedded page: WebKit starts a web process for it now.
  const auto before = webkit_processes();
  const Json bounds = Json::array({40, 60, 300, 200});
  const std::string url = "http://127.0.0.1:" + std::to_string(http_port) + "/pagina.html";
  ASSERT_EQ(invoke("web_open", {{"id", "embutida"}, {"url", url}, {"bounds", bounds}, {"ignoreCertErrors", false}}),
            Json({{"ok", nullptr}}));
  ASSERT_TRUE(eventually([&] {
    for (pid_t p : webkit_processes())
      if (std::find(before.begin(), before.end(), p) == before.end()) return true;
    return false;
  }, std::chrono::seconds(60))) << "no new web process for the embedded page";

  auto shared_sockets = [&] {
    const auto own = sockets_of(program);
    std::string shared;
    for (pid_t p : webkit_processes())
      for (const auto& s : sockets_of(p))
        if (own.count(s)) shared += std::to_string(p) + " " + s + "\n";
    return shared;
  };
  EXPECT_EQ(shared_sockets(), "") << "web processes hold these sockets of the program's";

  Json stopped = invoke("tunnel_stop", {{"tunnelId", "t"}});
  ASSERT_EQ(stopped["ok"], true) << stopped.dump();
  char byte;
  const ssize_t got = ::recv(client, &byte, 1, 0);  // the client's own time limit is 10 s
  EXPECT_TRUE(got == 0 || (got < 0 && errno == ECONNRESET)) << "the tunnel's client still has its connection";
  ::close(client);
  // (The client's end closed, the program's waits out its close: a listener that reuses the address,
  // as the tunnel's does, takes the port past it.)
  EXPECT_TRUE(eventually([&] { return can_listen_on(port); }, std::chrono::seconds(3))) << "the stopped tunnel's port stays taken:\n" << holders_of(port);
  EXPECT_EQ(shared_sockets(), "");
  // Started again on the same port, the tunnel listens there.
  Json again = invoke("tunnel_start", {{"tunnel", tunnel}, {"connection", connection}});
  EXPECT_TRUE(again.contains("ok")) << again.dump();
}
