// The shared environment of the SSH tests: one headless shell whose fake user answers trust
// prompts as told, connection records for a test server on 127.0.0.1, and ssh_connect run as a
// command task would run it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "lib/base64.hpp"
#include "ssh/client.hpp"
#include "state/app_state.hpp"
#include "support/headless/headless_shell.hpp"
#include "tests/support/proc_status.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/fixtures/sshd.hpp"

namespace sk::testing {

inline const char* const kRootPassword = "s3nha-de-teste";

// The folder of the shared shell's data and of the tests' servers. It lasts as long as the program: a
// static fixture that starts its servers in it (made after it) stops them before the folder goes.
inline fs::path test_root() {
  static const TempDir root{"ssh-test"};
  return root.path();
}

// How the fake user answers trust prompts.
enum class Answer { Accept, Reject, Ignore };

class Env {
 public:
  static Env& get() {
    static Env* e = new Env();
    return *e;
  }
  HeadlessShell& shell() { return *shell_; }
  void set_answer(Answer a) { answer_ = a; }
  int prompts() const { return prompts_.load(); }
  Json last_prompt() {
    std::lock_guard lk(m_);
    return last_;
  }

 private:
  Env() {
    shell_ = std::make_unique<HeadlessShell>(test_root() / "data", test_root() / "home");
    if (!shell_->run_setup()) throw std::runtime_error("setup failed");
    responder_ = std::thread([this] {
      size_t seen = 0;
      for (;;) {
        RecordedEvent ev;
        if (!shell_->wait_event("ssh://hostkey", std::chrono::milliseconds(200), &ev, seen)) continue;
        ++seen;
        ++prompts_;
        {
          std::lock_guard lk(m_);
          last_ = ev.payload;
        }
        Answer a = answer_.load();
        if (a == Answer::Ignore) continue;
        shell_->invoke("hostkey_respond", {{"requestId", ev.payload["requestId"]}, {"accept", a == Answer::Accept}});
      }
    });
    responder_.detach();
  }
  std::unique_ptr<HeadlessShell> shell_;
  std::thread responder_;
  std::atomic<Answer> answer_{Answer::Accept};
  std::atomic<int> prompts_{0};
  std::mutex m_;
  Json last_;
};

inline Json connection(uint16_t port, Json auth, std::string host = "127.0.0.1", uint32_t timeout = 15) {
  return Json{{"id", "conn-" + std::to_string(port)},
              {"protocol", "ssh"},
              {"ssh", {{"host", host}, {"port", port}, {"username", "root"}, {"auth", auth}, {"connectTimeoutSecs", timeout}}}};
}
inline Json password_auth() { return Json{{"method", "password"}}; }
inline Json key_auth(const fs::path& key, std::optional<std::string> cert = std::nullopt) {
  Json a{{"method", "privateKey"}, {"keyPath", key.string()}};
  if (cert) a["certPath"] = *cert;
  return a;
}

// ssh_connect through the runtime, as a command task would.
inline Result<std::shared_ptr<SshClient>> connect(const Json& conn_json, std::optional<Secret> secret) {
  auto node = json::read_connection_node(conn_json);
  if (!node) throw std::runtime_error(node.error());
  std::promise<Result<std::shared_ptr<SshClient>>> p;
  auto f = p.get_future();
  struct Run {
    static Task<void> go(ConnectionNode n, std::optional<Secret> s, std::promise<Result<std::shared_ptr<SshClient>>>* p) {
      auto r = co_await ssh_connect(std::move(n), std::move(s));
      p->set_value(std::move(r));
    }
  };
  spawn_task(Run::go(*node, std::move(secret), &p));
  return f.get();
}

inline std::string connect_error(const Json& conn_json, std::optional<Secret> secret) {
  auto r = connect(conn_json, std::move(secret));
  if (r) return "connected";
  return r.error().display();
}

inline Secret password(std::string p) { return Secret{std::move(p), std::nullopt}; }
inline Secret passphrase(std::string p) { return Secret{std::nullopt, std::move(p)}; }

// Output of a session channel decoded and joined.
inline std::string output_of(const std::vector<Json>& msgs) {
  std::string out;
  for (const auto& m : msgs)
    if (m["type"] == "data") {
      auto b = base64_decode(m["data"].get<std::string>());
      if (b) out.append(b->begin(), b->end());
    }
  return out;
}

// The bytes a process has written so far (its /proc io count), or -1 once it is gone.
inline long long written_by(const std::string& pid) {
  auto written = proc_value(pid_t(std::stoi(pid)), "io", "wchar:");
  return written ? (long long)*written : -1;
}

// The bytes written by the process whose id the command writes into `pid_file`, once it has stopped
// writing (the same count twice, 200 ms apart, within 20 s); -1 if it never wrote, ran to its end or
// never stopped.
inline long long written_once_stopped(const std::string& pid_file) {
  std::string pid;
  long long written = -1, before = -2;
  for (int i = 0; i < 100 && (written != before || written <= 0); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (pid.empty()) std::ifstream(pid_file) >> pid;
    before = written;
    written = pid.empty() ? -1 : written_by(pid);
  }
  return written == before ? written : -1;
}

inline bool has_closed(const std::vector<Json>& msgs) { return !msgs.empty() && msgs.back()["type"] == "closed"; }

inline Json write_args(const std::string& id, const std::string& text) {
  Json data = Json::array();
  for (unsigned char c : text) data.push_back(int(c));
  return Json{{"sessionId", id}, {"data", data}};
}

class SshTest : public ::testing::Test {
 protected:
  void SetUp() override { Env::get().set_answer(Answer::Accept); }
  HeadlessShell& sh() { return Env::get().shell(); }
  static uint32_t next_channel() {
    static std::atomic<uint32_t> k{1000};
    return ++k;
  }
};

}  // namespace sk::testing
