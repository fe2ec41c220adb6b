// What the SFTP tests share: OpenSSH servers whose sftp subsystem logs every request (or is our
// scripted fake server), key logins, and the file tests' application (FtpEnvTest: a started program
// on the headless shell, trust prompts answered, the file commands as the interface calls them).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/build_paths.hpp"
#include "files/sftp/session.hpp"
#include "lib/json.hpp"
#include "ssh/client.hpp"
#include "tests/files/ftp_env.hpp"
#include "tests/fixtures/sshd.hpp"

namespace sk::testing {

// An OpenSSH server for root by key. `subsystem` is the sftp subsystem's command line; by default
// OpenSSH's sftp-server logging every request at DEBUG3 to the request log. A `rekey_limit` is the
// server's RekeyLimit (its log then counts the key exchanges).
class SftpServer {
 public:
  SftpServer(const fs::path& dir, std::optional<std::string> subsystem = std::nullopt, std::string rekey_limit = "")
      : dir_(dir) {
    fs::create_directories(dir_);
    log_ = dir_ / "requests.log";
    std::string command;
    if (subsystem) {
      command = *subsystem;
    } else {
      fs::path wrapper = dir_ / "sftp-server.sh";
      write_text(wrapper,
                 "#!/bin/sh\nexec /usr/lib/openssh/sftp-server -l DEBUG3 -e 2>>" + shell_quote(log_.string()) + "\n");
      fs::permissions(wrapper, fs::perms::owner_all);
      command = wrapper.string();
    }
    Sshd::Options o{.sftp_subsystem = command};
    if (!rekey_limit.empty()) {
      o.extra_config = "RekeyLimit " + rekey_limit;
      o.log_level = "DEBUG1";
    }
    sshd_ = std::make_unique<Sshd>(dir_, o);
    key_ = dir_ / "id_ed25519";
    if (!fs::exists(key_)) keygen(key_, "ed25519");
    sshd_->authorize(key_.string() + ".pub");
  }

  Json connection(const std::string& protocol = "sftp") const {
    return Json{{"id", "sftp-" + std::to_string(sshd_->port())},
                {"protocol", protocol},
                {"ssh",
                 {{"host", "127.0.0.1"},
                  {"port", sshd_->port()},
                  {"username", "root"},
                  {"auth", {{"method", "privateKey"}, {"keyPath", key_.string()}}}}}};
  }

  // An SSH connection of the test's own (the application must be running).
  std::shared_ptr<SshClient> connect() const {
    auto node = json::read_connection_node(connection());
    if (!node) throw std::runtime_error(node.error());
    auto r = start_task(ssh_connect(*node, std::nullopt)).get();
    if (!r) throw std::runtime_error("connect: " + r.error().display());
    return *r;
  }

  // A connection and an SFTP session on it.
  std::shared_ptr<SftpSession> open(SftpOptions opts = {}) {
    auto client = connect();
    auto s = start_task(sftp_open(client, opts)).get();
    if (!s) throw std::runtime_error("sftp_open: " + s.error().display());
    clients_.push_back(client);
    return *s;
  }

  // The lines of the request log that name an operation (sftp-server's own words, or the fake
  // server's), in order; `from` skips as many as a count taken earlier.
  std::vector<std::string> requests(size_t from = 0) const {
    std::vector<std::string> out;
    std::istringstream in(read_text(log_));
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();  // sftp-server ends its lines with CR LF
      if (line.rfind("debug", 0) != 0 && line.find("sent status") == std::string::npos &&
          line.find("session ") == std::string::npos && line.find("received client version") == std::string::npos)
        out.push_back(line);
    }
    if (from > out.size()) from = out.size();
    return std::vector<std::string>(out.begin() + long(from), out.end());
  }
  // How many SFTP sessions the server has started, and ended.
  size_t sessions_opened() const { return count_in_log("session opened"); }
  size_t sessions_closed() const { return count_in_log("session closed"); }

  // The processes of the sftp subsystem (below the server), by their command line.
  std::vector<pid_t> subsystem_pids(const std::string& needle) const {
    std::vector<pid_t> out;
    for (pid_t p : sshd_->descendants()) {
      std::string cmd = read_text("/proc/" + std::to_string(p) + "/cmdline");
      if (cmd.find(needle) != std::string::npos) out.push_back(p);
    }
    return out;
  }

  Sshd& sshd() { return *sshd_; }
  const fs::path& dir() const { return dir_; }

 private:
  size_t count_in_log(const std::string& what) const {
    std::string text = read_text(log_);
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  fs::path dir_, key_, log_;
  std::unique_ptr<Sshd> sshd_;
  std::vector<std::shared_ptr<SshClient>> clients_;
};

// Our scripted server (tests/fixtures/fake_sftp_server.py) as the subsystem of a server in `dir`.
inline std::string fake_sftp_subsystem(const fs::path& dir, const Json& config) {
  fs::create_directories(dir);
  write_text(dir / "fake.json", config.dump());
  return "/usr/bin/python3 " + source_path("/tests/fixtures/fake_sftp_server.py ") +
         (dir / "fake.json").string() + " " + (dir / "requests.log").string();
}

// Hex of a text's bytes, for the fake server's names.
inline std::string hex_of(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// A started application for SFTP tests, with the servers of each test in a folder of its own.
class SftpTest : public FtpEnvTest {
 protected:
  fs::path dir(const std::string& name) const { return root_ / name; }
  template <class T>
  static T run(Task<T> task) {
    return start_task(std::move(task)).get();
  }
};

}  // namespace sk::testing
