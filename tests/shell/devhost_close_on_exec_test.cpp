// No descriptor of the program's reaches a process it starts, tried through the development host with
// every kind of session open at once against real servers: a terminal with its forward and a client
// on it, the manager's tunnel and a SOCKS5 tunnel each with a client, SFTP, FTP in active mode and
// FTPS each with a download under way, a remote desktop to xrdp and a local console. Every descriptor
// of the process above 2 is close-on-exec, and a child started from inside the process the plain way
// (posix_spawn, from the preloaded test library at a look-up) holds none of them.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <fstream>
#include <map>
#include <sstream>

#include "../fixtures/ftp_servers.hpp"
#include "../fixtures/net.hpp"
#include "../fixtures/sshd.hpp"
#include "../fixtures/terminal.hpp"
#include "../fixtures/xrdp.hpp"
#include "busy_page.hpp"
#include "lib/json.hpp"
#include "running_devhost.hpp"

using namespace sk;
using namespace sk::testing;

namespace {

// Names under this suffix start the listing child when the host looks them up.
constexpr const char* kSpawningNames = ".filho-sonda.test";

// The process's descriptors above 2 that are not close-on-exec, each with what it is.
std::map<int, std::string> inheritable_descriptors(pid_t pid) {
  std::map<int, std::string> out;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(proc + "/fd", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const int fd = std::stoi(it->path().filename().string());
    if (fd <= 2) continue;
    std::ifstream info(proc + "/fdinfo/" + std::to_string(fd));
    std::string line;
    long flags = -1;
    while (std::getline(info, line))
      if (line.rfind("flags:", 0) == 0) flags = std::stol(line.substr(6), nullptr, 8);
    if (flags < 0) continue;  // closed in between
    if (!(flags & O_CLOEXEC)) out[fd] = std::filesystem::read_symlink(it->path(), ec).string();
  }
  return out;
}

// Reads until the peer's first `n` bytes came (the SSH server's banner through a forward).
std::string first_bytes(int fd, size_t n) {
  std::string got;
  char buf[256];
  while (got.size() < n) {
    ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - got.size()), 0);
    if (r <= 0) break;
    got.append(buf, size_t(r));
  }
  return got;
}

Json ftp_connection(const std::string& id, uint16_t port, const std::string& security, bool passive) {
  return {{"id", id}, {"protocol", "ftp"},
          {"ftp", {{"host", "127.0.0.1"}, {"port", port}, {"username", ""}, {"security", security},
                   {"passive", passive}, {"connectTimeoutSecs", 15}}}};
}

// What this test program inherited from whoever started it would reach the host as well.
void keep_own_descriptors_from_the_host() {
  std::error_code ec;
  std::vector<int> fds;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    fds.push_back(std::stoi(it->path().filename().string()));
  for (int fd : fds)
    if (fd > 2) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

}  // namespace

TEST(DevHostCloseOnExec, WithEveryKindOfSessionOpenNoDescriptorReachesAChild) {
  keep_own_descriptors_from_the_host();
  TempDir dir("devhost-close-on-exec");
  Sshd server(dir / "sshd", {.root_password = kAskedPassword});
  OddFtpd ftp(OddFtpdOptions().with_modes({"retr-stall"}));
  OddFtpd ftps(OddFtpdOptions().with_tls().with_modes({"retr-stall"}));
  for (auto* s : {&ftp, &ftps}) write_text(s->root() / "lento.bin", std::string(16u << 20, 'l'));
  XrdpServer xrdp("tls");
  const auto bin = fake_console_program(dir / "console");
  const auto listing = dir / "descritores-do-filho.txt";
  const char* path = std::getenv("PATH");
  RunningDevHost host("", false, binary_path("/skarvel-devhost"),
                      {{"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")},
                       {"LD_PRELOAD", binary_path("/libskarvel_test_stalls.so")},
                       {"SKARVEL_SPAWN_NAMES", std::string(kSpawningNames)},
                       {"SKARVEL_SPAWN_LISTING", listing.string()}});
  ASSERT_NE(host.port, 0) << "ready line: " << host.line;
  const pid_t pid = host.child.pid();
  BusyPage page(host);

  // The manager's tunnels, a local one and a SOCKS5 one, on a connection with the vault's password.
  const uint16_t managed = free_tcp_port(), socks = free_tcp_port(), forward = free_tcp_port();
  Json local = {{"id", "gerenciado"}, {"name", "do gerenciador"}, {"kind", "local"}, {"sshConnectionId", "c-t"},
                {"bindHost", "127.0.0.1"}, {"bindPort", managed}, {"destHost", "127.0.0.1"}, {"destPort", server.port()}};
  Json dynamic = {{"id", "socks"}, {"name", "socks"}, {"kind", "dynamic"}, {"sshConnectionId", "c-t"},
                  {"bindHost", "127.0.0.1"}, {"bindPort", socks}};
  page.send({invoke_message(1, "vault_create", {{"password", "mestra-dos-descritores"}})});
  ASSERT_TRUE(page.answer(1).contains("ok")) << page.answer(1).dump();
  page.send({invoke_message(2, "secret_patch",
                            {{"id", "c-t"}, {"patch", {{"password", {{"op", "set"}, {"value", kAskedPassword}}}}}})});
  ASSERT_TRUE(page.answer(2).contains("ok")) << page.answer(2).dump();
  page.send({invoke_message(3, "tunnel_start", {{"tunnel", local}, {"connection", ssh_connection("c-t", server.port())}}),
             invoke_message(4, "tunnel_start", {{"tunnel", dynamic}, {"connection", ssh_connection("c-t", server.port())}}),
             ssh_open(10, "terminal", server.port(), 15, forward)});
  for (int id : {3, 4, 10}) ASSERT_TRUE(page.answer(id).contains("ok")) << page.answer(id).dump();

  // A client on each: the SSH server's banner comes back through the local forwards, the SOCKS5
  // handshake is answered.
  int through_forward = dial(forward), through_managed = dial(managed), through_socks = dial(socks);
  ASSERT_GE(through_forward, 0);
  ASSERT_GE(through_managed, 0);
  ASSERT_GE(through_socks, 0);
  EXPECT_EQ(first_bytes(through_forward, 4), "SSH-");
  EXPECT_EQ(first_bytes(through_managed, 4), "SSH-");
  uint8_t hello[] = {0x05, 0x01, 0x00, 0x05, 0x01, 0x00, 0x01, 127, 0, 0, 1,
                     uint8_t(server.port() >> 8), uint8_t(server.port())};
  ASSERT_EQ(::send(through_socks, hello, sizeof hello, MSG_NOSIGNAL), ssize_t(sizeof hello));
  std::string answered = first_bytes(through_socks, 12);
  ASSERT_EQ(answered.size(), 12u);
  EXPECT_EQ(answered[3], 0) << "the SOCKS5 request was refused";
  EXPECT_EQ(first_bytes(through_socks, 4), "SSH-");

  // The file sessions, each FTP one with its download held half-way by the server.
  page.send({invoke_message(20, "files_connect", {{"sessionId", "sftp"}, {"connection", sftp_connection("c-f", server.port())},
                                                  {"secret", {{"password", kAskedPassword}}}}),
             invoke_message(21, "files_connect", {{"sessionId", "ftp"}, {"connection", ftp_connection("c-ftp", ftp.port(), "none", false)}}),
             invoke_message(22, "files_connect", {{"sessionId", "ftps"}, {"connection", ftp_connection("c-ftps", ftps.port(), "explicit", true)}})});
  for (int id : {20, 21, 22}) ASSERT_TRUE(page.answer(id).contains("ok")) << page.answer(id).dump();
  page.send({invoke_message(23, "sftp_download", {{"sessionId", "ftp"}, {"remote", "/lento.bin"},
                                                  {"local", (host.dir / "ftp.bin").string()}, {"onProgress", {{"__channel", 23}}}}),
             invoke_message(24, "sftp_download", {{"sessionId", "ftps"}, {"remote", "/lento.bin"},
                                                  {"local", (host.dir / "ftps.bin").string()}, {"onProgress", {{"__channel", 24}}}})});
  ASSERT_TRUE(eventually([&] { return ftp.commands().find("RETR ") != std::string::npos; }, std::chrono::seconds(20)));
  ASSERT_TRUE(eventually([&] { return ftps.commands().find("RETR ") != std::string::npos; }, std::chrono::seconds(20)));
  EXPECT_NE(ftp.commands().find("PORT "), std::string::npos) << ftp.commands();
  ASSERT_TRUE(page.until([&] { return !page.channels[23].empty() && !page.channels[24].empty(); }))
      << "the downloads never began";

  // A local console and a remote desktop.
  Json console = {{"sessionId", "console"}, {"connection", {{"id", "c-w"}, {"protocol", "wsl"}}}, {"cols", 80}, {"rows", 24}};
  page.send({invoke_message(30, "local_open", {{"args", console}, {"onEvent", {{"__channel", 30}}}})});
  ASSERT_TRUE(page.answer(30).contains("ok")) << page.answer(30).dump();
  ASSERT_TRUE(page.until([&] { return terminal_output(page.channels[30]).find("PRONTO") != std::string::npos; }));
  Json rdp = {{"sessionId", "area"}, {"connectionId", "c-r"},
              {"rdp", {{"host", "127.0.0.1"}, {"port", xrdp.port()}, {"username", "ana"}, {"security", "tls"}}},
              {"width", 800}, {"height", 600}};
  page.send({invoke_message(35, "rdp_open", {{"args", rdp}, {"onEvent", {{"__channel", 35}}}})});
  ASSERT_TRUE(page.answer(35).contains("ok")) << page.answer(35).dump();
  ASSERT_TRUE(page.until([&] {
    for (auto& p : page.prompts)
      if (p["payload"]["kind"] == "rdp") return true;
    return false;
  })) << "the remote desktop's certificate was never asked about";
  // The relay's pair of sockets and the library's own descriptors exist once it runs.
  ASSERT_TRUE(eventually([&] { return descriptor_targets(pid).find("socket:") != std::string::npos &&
                                      read_text_file(xrdp.log_path()).find("TLS connection established") != std::string::npos; },
                         std::chrono::seconds(20)))
      << log_tail(xrdp.log_path());

  // Every descriptor of the process is close-on-exec.
  auto inheritable = inheritable_descriptors(pid);
  std::string named;
  for (auto& [fd, what] : inheritable) named += std::to_string(fd) + " " + what + "\n";
  EXPECT_TRUE(inheritable.empty()) << "descriptors a child would keep:\n" << named;

  // A child started from inside holds none of them: only its standard three and its own.
  Json probe = ssh_open(40, "sonda", server.port());
  probe["args"]["args"]["connection"]["ssh"]["host"] = std::string("sonda") + kSpawningNames;
  page.send({probe});
  EXPECT_TRUE(page.answer(40).contains("err")) << page.answer(40).dump();
  std::ifstream held(listing);
  ASSERT_TRUE(held) << "the child never ran";
  std::string line, kept;
  size_t lines = 0;
  while (std::getline(held, line)) {
    ++lines;
    std::istringstream fields(line);
    int fd = -1;
    std::string target;
    fields >> fd >> target;
    // find's own: its working folder and the folder it reads.
    if (fd > 2 && target != "/" && target.find("/fd") == std::string::npos) kept += line + "\n";
  }
  EXPECT_GE(lines, 3u);
  EXPECT_EQ(kept, "") << "the child kept these of the host's";

  for (int fd : {through_forward, through_managed, through_socks}) ::close(fd);
}
