// The page's passwords leave no copy in the development host: through the real host and its page
// WebSocket, a vault is made, eight sessions log in to real SSH servers with eight passwords given by
// the page (terminals and file sessions in turn) and are closed again, the vault is locked; then the
// host's memory is read for each password and for the master password.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../fixtures/memory_scan.hpp"
#include "../fixtures/net.hpp"
#include "../fixtures/sshd.hpp"
#include "lib/base64.hpp"
#include "lib/json.hpp"
#include "lib/limits.hpp"
#include "running_devhost.hpp"
#include "scanned_page.hpp"
#include "stalling_host.hpp"
#include "support/build_kind.hpp"

// Under AddressSanitizer freed memory waits in quarantine instead of being reused, and a scan of it
// would mean something else (as in tests/vault/secret_memory_test.cpp): only in the builds without it.
#ifndef SKARVEL_UNDER_ASAN

using namespace sk;
using namespace sk::testing;

namespace {

// Eight sessions, terminals and file sessions in turn, each against a server of its own password:
// one after another, or all sent while the page's long calls are taken (their messages held until
// those end).
TEST(DevHostSecretMemory, NoPasswordOfThePageIsLeftAfterItsSessionsCloseAndTheVaultLocks) {
  for (bool held : {false, true}) {
    SCOPED_TRACE(held ? "held behind the page's long calls" : "one after another");
    TempDir dir("devhost-secret-memory");
    std::vector<std::string> passwords;
    std::vector<std::unique_ptr<Sshd>> servers;
    for (int i = 0; i < 8; ++i) {
      passwords.push_back(page_secret("senha", char((held ? 'i' : 'a') + i)));
      servers.push_back(std::make_unique<Sshd>(dir / ("sshd-" + std::to_string(i)),
                                               Sshd::Options{.root_password = passwords.back()}));
    }
    // The host binds its libraries at load: the dynamic linker's resolver would otherwise keep the
    // vector registers of each first call on a stack (see tests/vault/secret_memory_test.cpp).
    RunningDevHost host("", false, binary_path("/skarvel-devhost"), {{"LD_BIND_NOW", "1"}});
    ASSERT_NE(host.port, 0) << "ready line: " << host.line;
    ScannedPage page;
    ASSERT_EQ(page.ws.connect(host.port, "/bridge?token=" + host.token, host.origin()), 101);
    ASSERT_TRUE(page.ws.send_text(R"({"t":"listen","event":"ssh://hostkey"})"));
    const std::string master = page_secret("mestra", held ? 'N' : 'M');
    ASSERT_TRUE(page.send(invoke_message(1, "vault_create", {{"password", master}})));
    ASSERT_TRUE(page.answer(1).contains("ok"));

    auto session = [](int i) { return "sessao-" + std::to_string(i); };
    auto terminal = [](int i) { return i % 2 == 0; };
    if (!held) {
      for (int i = 0; i < 8; ++i) {
        const int id = 10 + 2 * i;
        ASSERT_TRUE(page.send(opening(id, session(i), terminal(i), servers[i]->port(), passwords[i])));
        ASSERT_TRUE(page.answer(id).contains("ok")) << i << ": " << page.answer(id).dump();
        ASSERT_TRUE(page.send(closing(id + 1, session(i), terminal(i))));
        ASSERT_TRUE(page.answer(id + 1).contains("ok")) << i << ": " << page.answer(id + 1).dump();
      }
    } else {
      // Openings to a port that never speaks take every long-call place until they are closed.
      uint16_t quiet_port = 0;
      int quiet = bind_loopback(SOCK_STREAM, quiet_port);
      ASSERT_GE(quiet, 0);
      ::listen(quiet, 1024);
      const int stalled = int(limits::kBridgeCallsInFlight);
      for (int k = 0; k < stalled; ++k)
        ASSERT_TRUE(page.send(opening(1000 + k, "parada-" + std::to_string(k), true, quiet_port, "parada", 60)));
      for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(page.send(opening(10 + 2 * i, session(i), terminal(i), servers[i]->port(), passwords[i])));
      for (int k = 0; k < stalled; ++k) ASSERT_TRUE(page.send(closing(2000 + k, "parada-" + std::to_string(k), true)));
      for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(page.answer(10 + 2 * i).contains("ok")) << i << ": " << page.answer(10 + 2 * i).dump();
      for (int i = 0; i < 8; ++i) ASSERT_TRUE(page.send(closing(11 + 2 * i, session(i), terminal(i))));
      for (int i = 0; i < 8; ++i) ASSERT_TRUE(page.answer(11 + 2 * i).contains("ok")) << i;
      for (int k = 0; k < stalled; ++k) EXPECT_TRUE(page.answer(1000 + k).contains("err")) << k;
      ::close(quiet);
    }
    ASSERT_TRUE(page.send(invoke_message(2, "vault_lock")));
    ASSERT_TRUE(page.answer(2).contains("ok"));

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
}

// A password typed (pasted) into a silent prompt of a terminal, and the terminal's own login password,
// leave no copy in the host once the session has closed: its bytes are wiped once written to the
// channel. Sent by a page that masks its frames as usual, and by one whose mask is all zeros, whose
// messages then arrive as they are: the host's read buffers hold them in clear until they are wiped
// (the last message read, a vault password, is looked for too).
TEST(DevHostSecretMemory, NoPasswordTypedIntoATerminalIsLeftOnceItCloses) {
  for (bool zero_mask : {false, true}) {
    SCOPED_TRACE(zero_mask ? "all-zero mask" : "random masks");
    TempDir dir("devhost-typed-secret");
    const std::string login = page_secret("entrada", zero_mask ? 'Z' : 'E');
    // 64 bytes: a buffer that grew as the bytes were read would leave its first half behind.
    const std::string secret = page_secret("digitada", zero_mask ? 'z' : 'd') + "-com-64-bytes-Ux5Ra";
    Sshd server(dir / "sshd", Sshd::Options{.root_password = login});
    RunningDevHost host("", false, binary_path("/skarvel-devhost"), {{"LD_BIND_NOW", "1"}});
    ASSERT_NE(host.port, 0) << "ready line: " << host.line;
    ScannedPage page;
    ASSERT_EQ(page.ws.connect(host.port, "/bridge?token=" + host.token, host.origin()), 101);
    page.ws.use_zero_mask(zero_mask);
    ASSERT_TRUE(page.ws.send_text(R"({"t":"listen","event":"ssh://hostkey"})"));
    ASSERT_TRUE(page.send(opening(10, "terminal", true, server.port(), login)));
    ASSERT_TRUE(page.answer(10).contains("ok")) << page.answer(10).dump();
    // The prompt reads without echo; the password is typed only once it is silent.
    ASSERT_TRUE(page.send(typed(11, "terminal", "stty -echo; echo MUDO$((40+2)); read -r SEGREDO; stty echo; "
                                                 "echo TAMANHO$((0+${#SEGREDO}))\n")));
    ASSERT_TRUE(page.read_until([&] { return page.output[10].find("MUDO42") != std::string::npos; }))
        << page.output[10];
    ASSERT_TRUE(page.send(typed(12, "terminal", secret + "\r")));
    const std::string length = "TAMANHO" + std::to_string(secret.size());
    ASSERT_TRUE(page.read_until([&] { return page.output[10].find(length) != std::string::npos; }))
        << page.output[10];
    EXPECT_EQ(page.output[10].find(secret.substr(kAllocatorLinks)), std::string::npos);  // never echoed
    // Once written to the channel, nothing of it is left, its first half included (read before the
    // host's later work reuses what it freed), past what the allocator overwrites of a freed block.
    const std::string first_half = secret.substr(kAllocatorLinks, secret.size() / 2 - kAllocatorLinks);
    auto first_half_copies = [&] {
      return copies_in_memory(host.child.pid(), [&](char* needle) {
        std::memcpy(needle, first_half.data(), first_half.size());
        return first_half.size();
      });
    };
    auto typed_copies = first_half_copies();
    EXPECT_TRUE(typed_copies.empty()) << typed_copies.size() << " copies of the typed password's first half, the first at "
                                      << (typed_copies.empty() ? "" : typed_copies.front());
    ASSERT_TRUE(page.send(closing(13, "terminal", true)));
    ASSERT_TRUE(page.read_until([&] { return page.closed.count(10) != 0; }));
    EXPECT_TRUE(page.answer(11).contains("ok"));
    EXPECT_TRUE(page.answer(12).contains("ok"));
    // A password in the last message the host reads: nothing read after it takes its place.
    const std::string master = page_secret("cofre", zero_mask ? 'Y' : 'C');
    ASSERT_TRUE(page.send(invoke_message(14, "vault_unlock", {{"password", master}})));
    EXPECT_FALSE(page.answer(14).is_null());

    for (const auto& password : {secret, login, master}) {
      auto found = copies_of(host.child.pid(), password);
      EXPECT_TRUE(found.empty()) << found.size() << " copies of the password ending in " << password.back()
                                 << ", the first at " << (found.empty() ? "" : found.front());
    }
    typed_copies = first_half_copies();
    EXPECT_TRUE(typed_copies.empty()) << typed_copies.size() << " copies of the typed password's first half, the first at "
                                      << (typed_copies.empty() ? "" : typed_copies.front());
  }
}

// An answer that carries a secret: a password copied to the clipboard (the host's stand-in for it)
// and read back by the page. Once the clipboard holds another text, the host keeps no copy of the
// message, of the answer or of its text on the way out.
TEST(DevHostSecretMemory, NoCopyOfASecretAnsweredIsLeftOnceItIsGiven) {
  TempDir standins("devhost-secret-standins");
  RunningDevHost host(standins.path().string(), false, binary_path("/skarvel-devhost"), {{"LD_BIND_NOW", "1"}});
  ASSERT_NE(host.port, 0) << "ready line: " << host.line;
  ScannedPage page;
  ASSERT_EQ(page.ws.connect(host.port, "/bridge?token=" + host.token, host.origin()), 101);
  const std::string password = page_secret("copiada", 'C');
  auto op = [](int id, const std::string& name, Json args) {
    return Json{{"t", "op"}, {"id", id}, {"op", name}, {"args", std::move(args)}};
  };
  ASSERT_TRUE(page.send(op(1, "clipboard.writeText", {{"text", password}})));
  ASSERT_TRUE(page.answer(1).contains("ok"));
  ASSERT_TRUE(page.send(op(2, "clipboard.readText", Json::object())));
  EXPECT_EQ(page.answer(2)["ok"], password);
  ASSERT_TRUE(page.send(op(3, "clipboard.writeText", {{"text", "outro texto"}})));
  ASSERT_TRUE(page.answer(3).contains("ok"));
  auto found = copies_of(host.child.pid(), password);
  EXPECT_TRUE(found.empty()) << found.size() << " copies of the password, the first at "
                             << (found.empty() ? "" : found.front());
}

// A password change locked while its file is written on a disk that stands still: the stored
// secrets, which the change keeps until it knows its file landed, go with the lock at once.
TEST(DevHostSecretMemory, ALockWhileAPasswordChangeIsWrittenLeavesNoStoredSecret) {
  StallingHost stalls("vault.json", /*armed_later=*/true, /*binds=*/0, {{"LD_BIND_NOW", "1"}});
  ASSERT_NE(stalls.host.port, 0) << "ready line: " << stalls.host.line;
  ScannedPage page;
  ASSERT_EQ(page.ws.connect(stalls.host.port, "/bridge?token=" + stalls.host.token, stalls.host.origin()), 101);
  const std::string master = page_secret("mestra", 'P'), stored = page_secret("guardada", 'G');
  ASSERT_TRUE(page.send(invoke_message(1, "vault_create", {{"password", master}})));
  ASSERT_TRUE(page.answer(1).contains("ok"));
  ASSERT_TRUE(page.send(invoke_message(2, "secret_patch", {{"id", "c-x"}, {"patch", {{"password", {{"op", "set"}, {"value", stored}}}}}})));
  ASSERT_TRUE(page.answer(2).contains("ok"));
  stalls.arm();
  ASSERT_TRUE(page.send(invoke_message(3, "vault_change_password", {{"oldPassword", master}, {"newPassword", page_secret("nova", 'N')}})));
  ASSERT_TRUE(eventually([&] { return stalls.waits("fsync") == 1; }, std::chrono::seconds(30)));
  ASSERT_TRUE(page.send(invoke_message(4, "vault_lock")));
  ASSERT_TRUE(page.answer(4).contains("ok"));
  ASSERT_EQ(page.replies.count(3), 0u) << "the change's file was written";

  auto found = copies_of(stalls.host.child.pid(), stored);
  EXPECT_TRUE(found.empty()) << found.size() << " copies of the stored password, the first at "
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
  ASSERT_TRUE(ws.send_text(json::dump_compact(opening(1, "s", false, port, password, 60))));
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
