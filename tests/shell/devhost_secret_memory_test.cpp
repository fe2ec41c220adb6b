// The page's passwords leave no copy in the development host: through the real host and its page
// WebSocket, a vault is made, eight sessions log in to real SSH servers with eight passwords given by
// the page (terminals and file sessions in turn) and are closed again, the vault is locked; then the
// host's memory is read for each password and for the master password.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../fixtures/memory_scan.hpp"
#include "../fixtures/net.hpp"
#include "../fixtures/sshd.hpp"
#include "lib/json.hpp"
#include "running_devhost.hpp"
#include "support/build_kind.hpp"

// Under AddressSanitizer freed memory waits in quarantine instead of being reused, and a scan of it
// would mean something else (as in tests/vault/secret_memory_test.cpp): only in the builds without it.
#ifndef SKARVEL_UNDER_ASAN

using namespace sk;
using namespace sk::testing;

namespace {

Json invoke(int id, const std::string& cmd, Json args = Json::object()) {
  return Json{{"t", "invoke"}, {"id", id}, {"cmd", cmd}, {"args", std::move(args)}};
}

// The answer to call `id`; the server keys asked about meanwhile are accepted. Null when none came.
Json answer(WsClient& ws, int id) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < end) {
    auto m = ws.next(std::chrono::milliseconds(500));
    if (!m || m->opcode != 1) continue;
    Json j = Json::parse(m->data);
    if (j["t"] == "reply" && j["id"] == id) return j;
    if (j["t"] == "event" && j["event"] == "ssh://hostkey")
      ws.send_text(json::dump_compact(
          invoke(900000 + id, "hostkey_respond", {{"requestId", j["payload"]["requestId"]}, {"accept", true}})));
  }
  return Json();
}

// A secret of the page: what is looked for is all of it past its first 16 bytes, which the allocator
// overwrites with its own links when it takes a buffer back (a freed copy keeps the rest); the last
// character tells them apart.
std::string page_secret(const std::string& kind, char which) {
  return kind + "-da-pagina-Qx7k2Zm9Lr-wq4Vt8e-Hj3Pn-" + which;
}
constexpr size_t kAllocatorLinks = 16;

// The needle of `secret`, written into `needle`.
size_t fill_tail(char* needle, const std::string& secret) {
  const std::string_view tail = std::string_view(secret).substr(kAllocatorLinks);
  std::memcpy(needle, tail.data(), tail.size());
  return tail.size();
}

// Where copies of `secret` remain in the host.
std::vector<std::string> copies_of(pid_t pid, const std::string& secret) {
  return copies_in_memory(pid, [&](char* needle) { return fill_tail(needle, secret); });
}

TEST(DevHostSecretMemory, NoPasswordOfThePageIsLeftAfterItsSessionsCloseAndTheVaultLocks) {
  TempDir dir("devhost-secret-memory");
  // The host binds its libraries at load: the dynamic linker's resolver would otherwise keep the
  // vector registers of each first call on a stack (see tests/vault/secret_memory_test.cpp).
  RunningDevHost host("", false, binary_path("/skarvel-devhost"), {{"LD_BIND_NOW", "1"}});
  ASSERT_NE(host.port, 0) << "ready line: " << host.line;
  WsClient ws;
  ASSERT_EQ(ws.connect(host.port, "/bridge?token=" + host.token, host.origin()), 101);
  ASSERT_TRUE(ws.send_text(R"({"t":"listen","event":"ssh://hostkey"})"));

  const std::string master = page_secret("mestra", 'M');
  ASSERT_TRUE(ws.send_text(json::dump_compact(invoke(1, "vault_create", {{"password", master}}))));
  ASSERT_TRUE(answer(ws, 1).contains("ok"));

  // Terminals and file sessions in turn, each against a server of its own password.
  std::vector<std::string> passwords;
  for (int i = 0; i < 8; ++i) {
    const std::string password = page_secret("senha", char('a' + i));
    passwords.push_back(password);
    SCOPED_TRACE("session " + std::to_string(i));
    Sshd server(dir / "sshd", {.root_password = password});
    Json ssh = {{"host", "127.0.0.1"}, {"port", server.port()}, {"username", "root"},
                {"connectTimeoutSecs", 20}, {"auth", {{"method", "password"}}}};
    const std::string session = "sessao-" + std::to_string(i);
    const int id = 10 + 2 * i;
    const bool terminal = i % 2 == 0;
    Json open = terminal
                    ? invoke(id, "ssh_open",
                             {{"args", {{"sessionId", session}, {"connection", {{"id", "c-" + session}, {"ssh", ssh}}},
                                        {"tunnels", Json::array()}, {"cols", 80}, {"rows", 24},
                                        {"secret", {{"password", password}}}}},
                              {"onEvent", {{"__channel", id}}}})
                    : invoke(id, "files_connect",
                             {{"sessionId", session},
                              {"connection", {{"id", "c-" + session}, {"protocol", "sftp"}, {"ssh", ssh}}},
                              {"secret", {{"password", password}}}});
    ASSERT_TRUE(ws.send_text(json::dump_compact(open)));
    Json opened = answer(ws, id);
    ASSERT_TRUE(opened.contains("ok")) << opened.dump();
    ASSERT_TRUE(ws.send_text(
        json::dump_compact(invoke(id + 1, terminal ? "ssh_close" : "files_disconnect", {{"sessionId", session}}))));
    Json closed = answer(ws, id + 1);
    ASSERT_TRUE(closed.contains("ok")) << closed.dump();
  }
  ASSERT_TRUE(ws.send_text(json::dump_compact(invoke(2, "vault_lock"))));
  ASSERT_TRUE(answer(ws, 2).contains("ok"));

  const pid_t pid = host.child.pid();
  for (const auto& password : passwords) {
    auto found = copies_of(pid, password);
    EXPECT_TRUE(found.empty()) << found.size() << " copies of the password ending in " << password.back()
                               << ", the first at " << (found.empty() ? "" : found.front());
  }
  auto found = copies_of(pid, master);
  EXPECT_TRUE(found.empty()) << found.size() << " copies of the master password, the first at "
                             << (found.empty() ? "" : found.front());
}

// An answer that carries a secret: a password copied to the clipboard (the host's stand-in for it)
// and read back by the page. Once the clipboard holds another text, the host keeps no copy of the
// message, of the answer or of its text on the way out.
TEST(DevHostSecretMemory, NoCopyOfASecretAnsweredIsLeftOnceItIsGiven) {
  TempDir standins("devhost-secret-standins");
  RunningDevHost host(standins.path().string(), false, binary_path("/skarvel-devhost"), {{"LD_BIND_NOW", "1"}});
  ASSERT_NE(host.port, 0) << "ready line: " << host.line;
  WsClient ws;
  ASSERT_EQ(ws.connect(host.port, "/bridge?token=" + host.token, host.origin()), 101);
  const std::string password = page_secret("copiada", 'C');
  auto op = [](int id, const std::string& name, Json args) {
    return json::dump_compact(Json{{"t", "op"}, {"id", id}, {"op", name}, {"args", std::move(args)}});
  };
  ASSERT_TRUE(ws.send_text(op(1, "clipboard.writeText", {{"text", password}})));
  ASSERT_TRUE(answer(ws, 1).contains("ok"));
  ASSERT_TRUE(ws.send_text(op(2, "clipboard.readText", Json::object())));
  EXPECT_EQ(answer(ws, 2)["ok"], password);
  ASSERT_TRUE(ws.send_text(op(3, "clipboard.writeText", {{"text", "outro texto"}})));
  ASSERT_TRUE(answer(ws, 3).contains("ok"));
  auto found = copies_of(host.child.pid(), password);
  EXPECT_TRUE(found.empty()) << found.size() << " copies of the password, the first at "
                             << (found.empty() ? "" : found.front());
}

// The scan finds a password the host still holds: one given to a file session whose opening waits
// on a server that never speaks.
TEST(DevHostSecretMemory, TheScanFindsAPasswordTheHostStillHolds) {
  RunningDevHost host("", false, binary_path("/skarvel-devhost"), {{"LD_BIND_NOW", "1"}});
  ASSERT_NE(host.port, 0) << "ready line: " << host.line;
  WsClient ws;
  ASSERT_EQ(ws.connect(host.port, "/bridge?token=" + host.token, host.origin()), 101);
  const std::string password = page_secret("senha", 'H');
  uint16_t port = 0;
  int quiet = bind_loopback(SOCK_STREAM, port);
  ASSERT_GE(quiet, 0);
  ::listen(quiet, 16);
  Json ssh = {{"host", "127.0.0.1"}, {"port", port}, {"username", "root"},
              {"connectTimeoutSecs", 60}, {"auth", {{"method", "password"}}}};
  ASSERT_TRUE(ws.send_text(json::dump_compact(
      invoke(1, "files_connect", {{"sessionId", "s"}, {"connection", {{"id", "c"}, {"protocol", "sftp"}, {"ssh", ssh}}},
                                  {"secret", {{"password", password}}}}))));
  // Read by the host a moment after it was sent.
  bool found = false;
  for (int attempt = 0; attempt < 20 && !found; ++attempt) {
    found = !copies_now(host.child.pid(), [&](char* needle) { return fill_tail(needle, password); }).empty();
    if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(found);
  ::close(quiet);
}

}  // namespace

#endif  // SKARVEL_UNDER_ASAN
