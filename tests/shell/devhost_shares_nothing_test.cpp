// The calls that wait on nothing that lasts share nothing with the network or the disk, tried through
// the development host with its system calls made to wait by a preloaded library (name look-ups whose
// name server never answers, flushes of a disk that stands still; nothing leaves the machine): they
// answer while look-ups hang, SFTP openings stall and downloads flush, and while the vault's file is
// being written; the page's input is read whatever its long calls hold; two saves of one file land in
// the order they were sent; and at SIGTERM every save is written (or named in crash.log) and nothing
// else is waited for.
#include <gtest/gtest.h>

#include <signal.h>
#include <string.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../fixtures/flood_sshd.hpp"
#include "../fixtures/sshd.hpp"
#include "../fixtures/stalls.hpp"
#include "../fixtures/terminal.hpp"
#include "busy_page.hpp"
#include "lib/limits.hpp"
#include "lib/runtime.hpp"
#include "running_devhost.hpp"
#include "shell/program_end.hpp"
#include "stalling_host.hpp"

using namespace sk;
using namespace sk::testing;

namespace {

constexpr const char* kStallPassword = "s3nha-do-servidor-parado";

Json ssh_record(const std::string& id, const std::string& host, uint16_t port, int connect_seconds) {
  return {{"id", id},
          {"ssh", {{"host", host}, {"port", port}, {"username", "root"}, {"connectTimeoutSecs", connect_seconds},
                   {"auth", {{"method", "password"}}}}}};
}

Json terminal_open(int id, const std::string& session, const std::string& host, uint16_t port,
                   const std::string& password, int connect_seconds = 20) {
  Json args = {{"sessionId", session}, {"connection", ssh_record("c-" + session, host, port, connect_seconds)},
               {"tunnels", Json::array()}, {"cols", 80}, {"rows", 24}, {"secret", {{"password", password}}}};
  return invoke_message(id, "ssh_open", {{"args", args}, {"onEvent", {{"__channel", id}}}});
}

Json sftp_files_connect(int id, const std::string& session, uint16_t port, const std::string& password) {
  Json record = ssh_record("c-" + session, "127.0.0.1", port, 20);
  record["protocol"] = "sftp";
  return invoke_message(id, "files_connect",
                        {{"sessionId", session}, {"connection", record}, {"secret", {{"password", password}}}});
}

Json workspace_with(const std::string& notes) {
  return {{"version", 1}, {"settings", {{"notes", notes}}}, {"projects", Json::array()}};
}

bool file_holds(const std::filesystem::path& p, const std::string& text) {
  return read_text(p).find(text) != std::string::npos;
}

// A vault created under "mestra-do-cofre", then the stalls armed.
void create_vault_then_arm(StallingHost& stalls, BusyPage& page) {
  page.send({invoke_message(1, "vault_create", {{"password", "mestra-do-cofre"}})});
  ASSERT_TRUE(page.answer(1).contains("ok")) << page.answer(1).dump();
  stalls.arm();
}

// The vault's password changed from "mestra-do-cofre" to "outra-mestra".
Json password_change(int id) {
  return invoke_message(id, "vault_change_password", {{"oldPassword", "mestra-do-cofre"}, {"newPassword", "outra-mestra"}});
}

// The quick calls of the page, each of which must answer while the rest of the program waits.
std::vector<Json> quick_calls(int first, const std::filesystem::path& dir) {
  return {invoke_message(first, "workspace_save", {{"workspace", workspace_with("salvo enquanto tudo espera")}}),
          invoke_message(first + 1, "workspace_load"),
          invoke_message(first + 2, "known_hosts_list"),
          invoke_message(first + 3, "vault_status"),
          invoke_message(first + 4, "secret_status", {{"ids", {"c-x"}}}),
          invoke_message(first + 5, "save_text_file", {{"path", (dir / "nota.txt").string()}, {"content", "nota"}}),
          invoke_message(first + 6, "import_peek", {{"path", (dir / "nenhum.json").string()}}),
          invoke_message(first + 7, "vault_lock")};
}
constexpr int kQuickCalls = 8;

}  // namespace

// Twenty SSH openings whose names never resolve, eight SFTP openings stalled on terminals' own
// connections and four downloads whose flushes stand still: every quick call answers, a file session
// of another server disconnects, a terminal to an address opens, a vault is created (its key derived)
// and other blocking work runs, long before any of those ends; a disconnect of a stalled opening's terminal ends that
// opening.
TEST(DevHostSharesNothing, QuickCallsAnswerWhileLookUpsHangOpeningsStallAndDownloadsFlush) {
  StallingHost stalls("baixado-");
  ASSERT_NE(stalls.host.port, 0) << "ready line: " << stalls.host.line;
  TempDir dir("shares-nothing");
  FloodSshd stalling(dir / "flood", {.mode = "stall-subsystem", .password = kStallPassword});
  Sshd sshd(dir / "sshd", {.root_password = kStallPassword});
  const auto remote = dir / "remoto.bin";  // the server's file system is this machine's
  write_text(remote, std::string(4u << 20, 'g'));
  BusyPage page(stalls.host);

  std::vector<Json> batch;
  for (int i = 0; i < 8; ++i)
    batch.push_back(terminal_open(100 + i, "terminal-" + std::to_string(i), "127.0.0.1", stalling.port(), kStallPassword));
  batch.push_back(sftp_files_connect(200, "arquivos", sshd.port(), kStallPassword));
  batch.push_back(sftp_files_connect(201, "outra", sshd.port(), kStallPassword));
  page.send(batch);
  for (int id : {100, 101, 102, 103, 104, 105, 106, 107, 200, 201})
    ASSERT_TRUE(page.answer(id).contains("ok")) << id << ": " << page.answer(id).dump();

  // The downloads first, then the look-ups, then the openings (each of which, waiting, would keep
  // the later ones from starting where they share a thread or a lock).
  batch.clear();
  for (int i = 0; i < 4; ++i)
    batch.push_back(invoke_message(500 + i, "sftp_download",
                                   {{"sessionId", "arquivos"}, {"remote", remote.string()},
                                    {"local", (dir / ("baixado-" + std::to_string(i))).string()},
                                    {"onProgress", {{"__channel", 500 + i}}}}));
  page.send(batch);
  ASSERT_TRUE(eventually([&] { return stalls.waits("fsync") == 4; }, std::chrono::seconds(30)));
  batch.clear();
  for (int i = 0; i < 20; ++i)
    batch.push_back(terminal_open(400 + i, "sem-nome-" + std::to_string(i), "host-" + std::to_string(i) + kSilentNames,
                                  22, kStallPassword, 2));
  page.send(batch);
  ASSERT_TRUE(eventually([&] { return stalls.waits("getaddrinfo") >= Runtime::kLookupThreads; }, std::chrono::seconds(30)));
  batch.clear();
  for (int i = 0; i < 8; ++i)
    batch.push_back(invoke_message(300 + i, "sftp_list", {{"sessionId", "terminal-" + std::to_string(i)}, {"path", "/"}}));
  page.send(batch);
  // (Eight once the terminals' openings wait for nothing but their own server.)
  ASSERT_TRUE(stalling.wait_stalled(std::chrono::seconds(30)));

  batch = quick_calls(1, dir.path());
  batch.push_back(invoke_message(20, "files_disconnect", {{"sessionId", "outra"}}));
  page.send(batch);
  for (int id = 1; id <= kQuickCalls; ++id)
    EXPECT_FALSE(page.answer(id, std::chrono::seconds(20)).is_null()) << "quick call " << id << " not answered";
  EXPECT_TRUE(page.answer(20, std::chrono::seconds(20)).contains("ok")) << "another session's disconnect waited";
  EXPECT_TRUE(file_holds(stalls.data() / "workspace.json", "salvo enquanto tudo espera"));
  for (int id = 300; id < 308; ++id) EXPECT_FALSE(page.answered(id)) << "stalled listing " << id << " ended first";
  EXPECT_EQ(stalling.noted("stalled: stall-subsystem"), 8u) << "the terminals' openings waited for each other";
  for (int id = 500; id < 504; ++id) EXPECT_FALSE(page.answered(id)) << "download " << id << " ended first";

  // Neither a connection to an address written out, nor a key derivation, nor other blocking work (the
  // list of WSL distributions, which has no wsl.exe to run here) waits behind the look-ups.
  page.send({terminal_open(22, "por-endereco", "127.0.0.1", sshd.port(), kStallPassword),
             invoke_message(23, "vault_create", {{"password", "mestra-enquanto-espera"}}),
             invoke_message(24, "wsl_list")});
  EXPECT_TRUE(page.answer(22).contains("ok")) << page.answer(22).dump();
  EXPECT_TRUE(page.answer(23).contains("ok")) << page.answer(23).dump();
  EXPECT_FALSE(page.answer(24, std::chrono::seconds(20)).is_null()) << "the WSL list waited";

  // The stalled opening of one terminal ends with its disconnect; the others stay stalled.
  page.send({invoke_message(21, "files_disconnect", {{"sessionId", "terminal-0"}})});
  EXPECT_TRUE(page.answer(21, std::chrono::seconds(20)).contains("ok"));
  EXPECT_EQ(page.error_of(300), "sessão não encontrada ou já encerrada");
  EXPECT_FALSE(page.answered(301));

  stalls.let_go();
  for (int id = 500; id < 504; ++id) EXPECT_EQ(page.answer(id, std::chrono::seconds(60))["ok"], 4u << 20) << id;
}

// Each call that writes vault.json, its write standing still on the disk: the vault's status, its
// secrets' status, a lock and the other quick calls answer meanwhile, and the lock holds at once; the
// call answers once written; the lock then still holds (neither what the call made in memory nor an
// unlock sent before the lock is kept) and an unlock reads the file it wrote: under the new password
// after a change, the old one refused; a second create sent meanwhile waits for the first and finds
// its file.
TEST(DevHostSharesNothing, AVaultWriteThatWaitsOnTheDiskHoldsNoQuickCall) {
  enum class Write { SecretPatch, PasswordChange, Create, Import };
  for (Write write : {Write::SecretPatch, Write::PasswordChange, Write::Create, Write::Import}) {
    SCOPED_TRACE(int(write));
    StallingHost stalls("vault.json", /*armed_later=*/true);
    ASSERT_NE(stalls.host.port, 0) << "ready line: " << stalls.host.line;
    TempDir dir("vault-write");
    BusyPage page(stalls.host);
    const std::string exported = (dir / "exportado.json").string();
    if (write != Write::Create) {
      page.send({invoke_message(1, "vault_create", {{"password", "mestra-do-cofre"}})});
      ASSERT_TRUE(page.answer(1).contains("ok")) << page.answer(1).dump();
      const Json patch = {{"password", {{"op", "set"}, {"value", "s3nha-guardada"}}}};
      page.send({invoke_message(5, "secret_patch", {{"id", write == Write::SecretPatch ? "c-outra" : "c-x"}, {"patch", patch}})});
      ASSERT_TRUE(page.answer(5).contains("ok")) << page.answer(5).dump();
    }
    if (write == Write::Import) {
      const Json project = {{"name", "P"}, {"id", "p1"},
                            {"nodes", {{{"kind", "connection"}, {"id", "c-x"}, {"name", "x"}, {"ssh", {{"host", "h"}, {"port", 22}}}}}}};
      page.send({invoke_message(6, "export_projects", {{"path", exported}, {"projects", {project}}, {"password", "senha-do-export"}})});
      ASSERT_TRUE(page.answer(6).contains("ok")) << page.answer(6).dump();
    }

    stalls.arm();
    std::string sealed_under = "mestra-do-cofre";
    switch (write) {
      case Write::SecretPatch:
        page.send({invoke_message(2, "secret_patch",
                                  {{"id", "c-x"}, {"patch", {{"password", {{"op", "set"}, {"value", "s3nha-guardada"}}}}}})});
        break;
      case Write::PasswordChange:
        page.send({password_change(2)});
        sealed_under = "outra-mestra";
        break;
      case Write::Create: page.send({invoke_message(2, "vault_create", {{"password", "mestra-do-cofre"}})}); break;
      case Write::Import:
        page.send({invoke_message(2, "import_file", {{"path", exported}, {"password", "senha-do-export"}})});
        break;
    }
    ASSERT_TRUE(eventually([&] { return stalls.waits("fsync") == 1; }, std::chrono::seconds(30)));
    // An unlock sent before the lock below, waiting for the write: the lock still holds after it.
    const bool unlock_before_lock = write != Write::Create;  // (a second create takes its lane's other place)
    if (unlock_before_lock) {
      page.send({invoke_message(8, "vault_unlock", {{"password", sealed_under}}), invoke_message(9, "vault_status")});
      ASSERT_TRUE(page.answer(9).contains("ok"));
    }
    std::vector<Json> batch = {invoke_message(3, "vault_status"), invoke_message(4, "secret_status", {{"ids", {"c-x"}}})};
    if (write == Write::Create) batch.push_back(invoke_message(5, "vault_create", {{"password", "segunda-mestra"}}));
    for (auto& call : quick_calls(10, dir.path())) batch.push_back(call);  // the last of them locks the vault
    batch.push_back(invoke_message(20, "vault_status"));
    batch.push_back(invoke_message(21, "secret_status", {{"ids", {"c-x"}}}));
    page.send(batch);
    EXPECT_EQ(page.answer(3, std::chrono::seconds(20))["ok"]["unlocked"], true) << "the status waited for the disk";
    EXPECT_EQ(page.answer(4)["ok"]["c-x"]["hasPassword"], write != Write::Create) << page.answer(4).dump();
    for (int id = 10; id < 10 + kQuickCalls; ++id)
      EXPECT_FALSE(page.answer(id, std::chrono::seconds(20)).is_null()) << "quick call " << id << " not answered";
    EXPECT_EQ(page.answer(20)["ok"]["unlocked"], false) << "the lock waited for the disk";
    EXPECT_EQ(page.error_of(21), "O cofre está bloqueado");
    EXPECT_FALSE(page.answered(2)) << "the write answered before its file was written";
    if (unlock_before_lock) {
      EXPECT_FALSE(page.answered(8)) << "the unlock did not wait for the write";
    }
    if (write == Write::Create) {
      EXPECT_FALSE(page.answered(5)) << "a second create did not wait for the first";
    }

    stalls.let_go();
    EXPECT_TRUE(page.answer(2).contains("ok")) << page.answer(2).dump();
    if (unlock_before_lock) {
      EXPECT_TRUE(page.answer(8).contains("ok")) << page.answer(8).dump();
    }
    if (write == Write::Create) {
      EXPECT_EQ(page.error_of(5), "o cofre já existe");
    }
    page.send({invoke_message(30, "vault_status")});
    EXPECT_EQ(page.answer(30)["ok"], Json({{"exists", true}, {"unlocked", false}})) << "the lock did not hold";
    if (write == Write::PasswordChange) {
      page.send({invoke_message(31, "vault_unlock", {{"password", "mestra-do-cofre"}})});
      EXPECT_EQ(page.error_of(31), "Senha incorreta ou arquivo corrompido");
    }
    page.send({invoke_message(32, "vault_unlock", {{"password", sealed_under}})});
    ASSERT_TRUE(page.answer(32).contains("ok")) << page.answer(32).dump();
    std::string stored = "c-x";
    if (write == Write::Import) stored = page.answer(2)["ok"]["projects"][0]["nodes"][0]["id"].get<std::string>();
    page.send({invoke_message(33, "secret_status", {{"ids", {stored}}})});
    EXPECT_EQ(page.answer(33)["ok"][stored]["hasPassword"], write != Write::Create) << page.answer(33).dump();
  }
}

// A password change locked while its file is written, the write then failing (a folder took the
// file's name meanwhile): the change answers the system's error and the vault stays locked; what was
// unlocked before the change is not put back.
TEST(DevHostSharesNothing, AFailedPasswordChangeLockedMeanwhileStaysLocked) {
  StallingHost stalls("vault.json", /*armed_later=*/true);
  ASSERT_NE(stalls.host.port, 0) << "ready line: " << stalls.host.line;
  BusyPage page(stalls.host);
  create_vault_then_arm(stalls, page);
  page.send({password_change(2)});
  ASSERT_TRUE(eventually([&] { return stalls.waits("fsync") == 1; }, std::chrono::seconds(30)));
  page.send({invoke_message(3, "vault_lock")});
  ASSERT_TRUE(page.answer(3).contains("ok")) << page.answer(3).dump();
  const auto vault = stalls.data() / "vault.json";
  std::filesystem::remove(vault);
  std::filesystem::create_directories(vault / "ocupado");

  stalls.let_go();
  EXPECT_EQ(page.error_of(2), "Erro de E/S: Is a directory (os error 21)");
  page.send({invoke_message(4, "vault_status")});
  EXPECT_EQ(page.answer(4)["ok"]["unlocked"], false) << "the failed change unlocked the vault again";
}

// The page's long calls all taken, their lane's queue full and more sent: those past the bound are
// refused with a text that says so, and ssh_close, vault_lock, typing and the trust store are read
// and answered at once. Held calls a close cancels give their bytes back: a lane full of them by
// bytes takes new ones after the close.
TEST(DevHostSharesNothing, ThePagesInputIsReadWhateverItsLongCallsHold) {
  QuietPort silent;
  RunningDevHost host;
  ASSERT_NE(host.port, 0) << "ready line: " << host.line;
  BusyPage page(host);
  const int running = int(limits::kBridgeCallsInFlight), parked = int(limits::kBridgeParkedCalls);
  std::vector<Json> batch;
  for (int i = 0; i < running + parked + 4; ++i)
    batch.push_back(terminal_open(1000 + i, "parado-" + std::to_string(i), "127.0.0.1", silent.port, "x", 60));
  batch.push_back(invoke_message(1, "ssh_close", {{"sessionId", "parado-" + std::to_string(running + 3)}}));
  batch.push_back(invoke_message(2, "vault_lock"));
  batch.push_back(invoke_message(3, "known_hosts_list"));
  batch.push_back(invoke_message(4, "ssh_write", {{"sessionId", "nenhuma"}, {"data", terminal_input("x")}}));
  page.send(batch);
  for (int id : {1, 2, 3}) EXPECT_TRUE(page.answer(id, std::chrono::seconds(20)).contains("ok")) << id;
  EXPECT_EQ(page.error_of(4), "sessão não encontrada");
  const std::string refused = page.error_of(1000 + running + parked);
  EXPECT_NE(refused.find("demais aguardando a vez"), std::string::npos) << refused;
  EXPECT_EQ(page.error_of(1000 + running + 3), "conexão cancelada") << "the held open the close named";

  // By bytes: the lane's queue emptied by closes, then filled with calls of almost 1 MiB each that
  // name one session; its close cancels them and their bytes come back.
  const size_t mib = 1u << 20, calls = limits::kBridgeParkedBytes / mib;
  auto big_open = [&](int id, const std::string& session) {
    Json m = terminal_open(id, session, "127.0.0.1", silent.port, "x", 60);
    m["args"]["pad"] = std::string(mib - 1024, 'p');
    return m;
  };
  batch.clear();
  for (int i = 0; i < parked; ++i)
    batch.push_back(invoke_message(5000 + i, "ssh_close", {{"sessionId", "parado-" + std::to_string(running + i)}}));
  page.send(batch);
  ASSERT_TRUE(page.until([&] {
    for (int i = 0; i < parked; ++i)
      if (!page.answered(5000 + i)) return false;
    return true;
  }));
  // Held below the bound until the last one taken passes it; the next is refused.
  batch.clear();
  for (size_t i = 0; i < calls + 2; ++i) batch.push_back(big_open(6000 + int(i), "grande"));
  page.send(batch);
  const std::string past_bytes = page.error_of(6000 + int(calls) + 1);
  EXPECT_NE(past_bytes.find("demais aguardando a vez"), std::string::npos) << past_bytes;
  page.send({invoke_message(7, "ssh_close", {{"sessionId", "grande"}})});
  EXPECT_TRUE(page.answer(7).contains("ok"));
  for (size_t i = 0; i <= calls; ++i) EXPECT_EQ(page.error_of(6000 + int(i)), "conexão cancelada") << i;
  batch.clear();
  for (size_t i = 0; i <= calls; ++i) batch.push_back(big_open(7000 + int(i), "grande-de-novo"));
  batch.push_back(invoke_message(8, "ssh_close", {{"sessionId", "grande-de-novo"}}));
  page.send(batch);
  EXPECT_TRUE(page.answer(8).contains("ok"));
  for (size_t i = 0; i <= calls; ++i)
    EXPECT_EQ(page.error_of(7000 + int(i)), "conexão cancelada") << "held call " << i << " after the bytes came back";
}

// Saves of one path sent in one write land in the order sent: a large text then a small one, and an
// encrypted export (whose key derivation takes a while on its own lane) then a text to the same path;
// two workspace saves keep the second.
TEST(DevHostSharesNothing, TwoSavesOfOnePathLandInTheOrderSent) {
  RunningDevHost host;
  ASSERT_NE(host.port, 0) << "ready line: " << host.line;
  BusyPage page(host);
  TempDir dir("saves-in-order");
  const std::string text_path = (dir / "texto.txt").string(), export_path = (dir / "exportado.json").string();
  page.send({invoke_message(10, "vault_create", {{"password", "mestra-do-export"}})});  // an export with a password reads it
  ASSERT_TRUE(page.answer(10).contains("ok")) << page.answer(10).dump();
  page.send({invoke_message(1, "save_text_file", {{"path", text_path}, {"content", std::string(8u << 20, 'a')}}),
             invoke_message(2, "save_text_file", {{"path", text_path}, {"content", "segundo"}}),
             invoke_message(3, "export_projects", {{"path", export_path}, {"projects", Json::array()}, {"password", "senha-do-export"}}),
             invoke_message(4, "save_text_file", {{"path", export_path}, {"content", "depois do export"}}),
             invoke_message(5, "workspace_save", {{"workspace", workspace_with(std::string(4u << 20, 'w'))}}),
             invoke_message(6, "workspace_save", {{"workspace", workspace_with("o segundo")}})});
  for (int id = 1; id <= 6; ++id) ASSERT_TRUE(page.answer(id).contains("ok")) << id << ": " << page.answer(id).dump();
  EXPECT_EQ(read_text(text_path), "segundo");
  EXPECT_EQ(read_text(export_path), "depois do export");
  EXPECT_TRUE(file_holds(host.dir / "data" / "com.skarvel.app" / "workspace.json", "o segundo"));
}

// SIGTERM while a save waits behind a full quick lane (32 changes of stored secrets waiting for the
// vault, whose password change stands still writing its file): the held save is written, and the
// vault's writes that cannot finish are named in crash.log.
TEST(DevHostSharesNothing, AtSigtermAHeldSaveIsWrittenAndALostOneIsLogged) {
  StallingHost stalls("vault.json", /*armed_later=*/true);
  ASSERT_NE(stalls.host.port, 0) << "ready line: " << stalls.host.line;
  BusyPage page(stalls.host);
  create_vault_then_arm(stalls, page);
  std::vector<Json> batch = {password_change(2)};
  for (int i = 0; i < int(limits::kBridgeQuickCallsInFlight); ++i)
    batch.push_back(invoke_message(100 + i, "secret_patch",
                                   {{"id", "c-" + std::to_string(i)}, {"patch", {{"password", {{"op", "set"}, {"value", "s"}}}}}}));
  batch.push_back(invoke_message(3, "workspace_save", {{"workspace", workspace_with("salvo na saída")}}));
  page.send(batch);
  ASSERT_TRUE(eventually([&] { return stalls.waits("fsync") == 1; }, std::chrono::seconds(60)));
  EXPECT_FALSE(page.answered(3)) << "the save did not wait behind the full lane";

  ::kill(stalls.host.child.pid(), SIGTERM);
  auto status = stalls.host.child.wait(std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value()) << "the host did not end";
  EXPECT_TRUE(file_holds(stalls.data() / "workspace.json", "salvo na saída")) << "the held save was lost";
  const std::string log = read_text(stalls.data() / "crash.log");
  EXPECT_NE(log.find("vault_change_password"), std::string::npos) << log;
  EXPECT_NE(log.find("secret_patch"), std::string::npos) << log;
  EXPECT_EQ(log.find("workspace_save"), std::string::npos) << log;
}

// SIGTERM while an SFTP opening stalls on a terminal's connection, with disconnects of other sessions
// and a save sent behind it: the save is written and the host ends long before the bound it gives
// its saves (an opening is never waited for).
TEST(DevHostSharesNothing, AtSigtermAStalledOpeningDoesNotDelayTheEnd) {
  TempDir dir("stalled-exit");
  FloodSshd stalling(dir / "flood", {.mode = "stall-subsystem", .password = kStallPassword});
  RunningDevHost host;
  ASSERT_NE(host.port, 0) << "ready line: " << host.line;
  BusyPage page(host);
  page.send({terminal_open(1, "terminal", "127.0.0.1", stalling.port(), kStallPassword)});
  ASSERT_TRUE(page.answer(1).contains("ok")) << page.answer(1).dump();
  page.send({invoke_message(2, "sftp_list", {{"sessionId", "terminal"}, {"path", "/"}})});
  ASSERT_TRUE(stalling.wait_stalled(std::chrono::seconds(30)));
  std::vector<Json> batch;
  for (int i = 0; i < int(limits::kBridgeQuickCallsInFlight); ++i)
    batch.push_back(invoke_message(100 + i, "files_disconnect", {{"sessionId", "outra-" + std::to_string(i)}}));
  batch.push_back(invoke_message(3, "workspace_save", {{"workspace", workspace_with("salvo ao terminar")}}));
  page.send(batch);
  page.until([&] { return page.answered(3); }, std::chrono::seconds(2));

  auto asked = std::chrono::steady_clock::now();
  ::kill(host.child.pid(), SIGTERM);
  auto status = host.child.wait(std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value()) << "the host did not end";
  EXPECT_LT(std::chrono::steady_clock::now() - asked, kFinishSavesWithin / 2) << "the end waited";
  EXPECT_TRUE(file_holds(host.dir / "data" / "com.skarvel.app" / "workspace.json", "salvo ao terminar"));
}

// An export whose flush stands still on the disk the user picked: the data folder's calls (the
// workspace saved and read, the trust store listed) and the work on other paths of the user answer
// meanwhile. At SIGTERM then, with a workspace save sent just before it, the save is written while
// the export still waits, and the export alone is named in crash.log as lost.
TEST(DevHostSharesNothing, AnExportThatWaitsOnTheDiskHoldsNoneOfTheProgramsFiles) {
  StallingHost stalls("exportado");
  ASSERT_NE(stalls.host.port, 0) << "ready line: " << stalls.host.line;
  TempDir dir("export-stalled");
  BusyPage page(stalls.host);
  page.send({invoke_message(1, "export_projects", {{"path", (dir / "exportado.json").string()}, {"projects", Json::array()}})});
  ASSERT_TRUE(eventually([&] { return stalls.waits("fsync") == 1; }, std::chrono::seconds(30)));

  page.send({invoke_message(2, "workspace_save", {{"workspace", workspace_with("salvo com o export parado")}}),
             invoke_message(3, "workspace_load"),
             invoke_message(4, "known_hosts_list"),
             invoke_message(5, "save_text_file", {{"path", (dir / "nota.txt").string()}, {"content", "nota"}}),
             invoke_message(6, "import_peek", {{"path", (dir / "nenhum.json").string()}})});
  for (int id = 2; id <= 6; ++id)
    EXPECT_FALSE(page.answer(id, std::chrono::seconds(20)).is_null()) << "call " << id << " waited for the export";
  EXPECT_TRUE(page.answered(2) && page.answer(2).contains("ok"));
  EXPECT_TRUE(file_holds(stalls.data() / "workspace.json", "salvo com o export parado"));
  EXPECT_EQ(read_text(dir / "nota.txt"), "nota");
  EXPECT_FALSE(page.answered(1)) << "the export ended first";

  page.send({invoke_message(7, "workspace_save", {{"workspace", workspace_with("salvo na saída")}})});
  ::kill(stalls.host.child.pid(), SIGTERM);
  auto status = stalls.host.child.wait(std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value()) << "the host did not end";
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(file_holds(stalls.data() / "workspace.json", "salvo na saída")) << "the save behind the export was lost";
  const std::string log = read_text(stalls.data() / "crash.log");
  EXPECT_NE(log.find("1 save(s)"), std::string::npos) << log;
  EXPECT_NE(log.find("export_projects"), std::string::npos) << log;
  EXPECT_EQ(log.find("workspace_save"), std::string::npos) << log;
}

// Two exports whose flushes stand still on the disk the user picked, and as many texts saved there as
// the quick calls have places: the vault is created and unlocked (vault.json, the data folder's), the
// workspace saved and the trust store listed meanwhile; the user's disk takes no place of theirs.
TEST(DevHostSharesNothing, ExportsThatWaitOnTheDiskTakeNoPlaceOfTheProgramsFiles) {
  StallingHost stalls("exportado");
  ASSERT_NE(stalls.host.port, 0) << "ready line: " << stalls.host.line;
  TempDir dir("exports-stalled");
  BusyPage page(stalls.host);
  page.send({invoke_message(1, "export_projects", {{"path", (dir / "exportado-1.json").string()}, {"projects", Json::array()}}),
             invoke_message(2, "export_projects", {{"path", (dir / "exportado-2.json").string()}, {"projects", Json::array()}})});
  ASSERT_TRUE(eventually([&] { return stalls.waits("fsync") == 2; }, std::chrono::seconds(30)));

  std::vector<Json> batch;
  for (int i = 0; i < int(limits::kBridgeQuickCallsInFlight); ++i)
    batch.push_back(invoke_message(100 + i, "save_text_file",
                                   {{"path", (dir / ("exportado-" + std::to_string(i) + ".txt")).string()}, {"content", "nota"}}));
  batch.push_back(invoke_message(3, "vault_create", {{"password", "mestra-do-cofre"}}));
  batch.push_back(invoke_message(4, "workspace_save", {{"workspace", workspace_with("salvo com os exports parados")}}));
  batch.push_back(invoke_message(5, "known_hosts_list"));
  page.send(batch);
  for (int id = 3; id <= 5; ++id)
    EXPECT_TRUE(page.answer(id, std::chrono::seconds(20)).contains("ok")) << "call " << id << " waited for the exports";
  page.send({invoke_message(6, "vault_lock")});
  ASSERT_TRUE(page.answer(6).contains("ok")) << page.answer(6).dump();
  page.send({invoke_message(7, "vault_unlock", {{"password", "mestra-do-cofre"}})});
  EXPECT_TRUE(page.answer(7, std::chrono::seconds(20)).contains("ok")) << "the unlock waited for the exports";
  EXPECT_TRUE(file_holds(stalls.data() / "workspace.json", "salvo com os exports parados"));
  EXPECT_FALSE(page.answered(1) || page.answered(2)) << "an export ended first";

  stalls.let_go();
  for (int id : {1, 2}) EXPECT_TRUE(page.answer(id).contains("ok")) << id << ": " << page.answer(id).dump();
  for (int i = 0; i < int(limits::kBridgeQuickCallsInFlight); ++i)
    EXPECT_TRUE(page.answer(100 + i).contains("ok")) << "text " << i << ": " << page.answer(100 + i).dump();
}

// SIGINT and SIGHUP end the host as SIGTERM does: a workspace save whose flush stands still when
// the signal comes is waited for (a second signal meanwhile changes nothing) and written, and the
// host exits 0.
TEST(DevHostSharesNothing, EachEndingSignalWaitsForTheHeldSave) {
  for (int signal : {SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    StallingHost stalls("workspace.json");
    ASSERT_NE(stalls.host.port, 0) << "ready line: " << stalls.host.line;
    BusyPage page(stalls.host);
    page.send({invoke_message(1, "workspace_save", {{"workspace", workspace_with("salvo ao receber o sinal")}})});
    ASSERT_TRUE(eventually([&] { return stalls.waits("fsync") == 1; }, std::chrono::seconds(30)));
    ASSERT_EQ(::kill(stalls.host.child.pid(), signal), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(::kill(stalls.host.child.pid(), signal), 0);
    EXPECT_FALSE(stalls.host.child.wait(std::chrono::seconds(1)).has_value()) << "the host ended with its save held";
    stalls.let_go();
    auto status = stalls.host.child.wait(std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value()) << "the host did not end";
    EXPECT_EQ(*status, 0);
    EXPECT_TRUE(file_holds(stalls.data() / "workspace.json", "salvo ao receber o sinal"));
  }
}
