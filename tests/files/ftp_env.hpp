// What the FTP tests share: a started application on the headless shell, a fake user who answers
// trust prompts, and the commands as the interface calls them.
#pragma once

#include <openssl/sha.h>

#include <atomic>
#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "hostkey/trust_store.hpp"
#include "tests/fixtures/credentials_fixture.hpp"
#include "tests/fixtures/ftp_servers.hpp"

namespace sk::testing {

// Runs FTP tests against a started application, with a second thread standing in for the user at
// trust prompts. SetUp starts the application, then that thread, which waits for host key events,
// counts them in prompts_ and answers as answer_ says at that moment. Tests set answer_ and read
// prompts_ from their own thread, so both are atomic. The free functions make and check the files
// that transfers move.
enum class Answer { Accept, Reject, Ignore };

class FtpEnvTest : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    ASSERT_TRUE(start());
    responder_ = std::thread([this] {
      size_t seen = 0;
      while (!stop_) {
        RecordedEvent ev;
        if (!sh().wait_event("ssh://hostkey", std::chrono::milliseconds(100), &ev, seen)) continue;
        // Moves the next wait on to a later event. An ignored prompt counts too, so changing
        // answer_ afterwards does not answer it.
        ++seen;
        ++prompts_;
        Answer a = answer_.load();
        if (a == Answer::Ignore) continue;
        sh().invoke("hostkey_respond", {{"requestId", ev.payload["requestId"]}, {"accept", a == Answer::Accept}});
      }
    });
  }
  void TearDown() override {
    stop_ = true;
    // Joined before the base TearDown because the thread still uses sh(). It is not joinable when
    // start() failed, as SetUp then never created it.
    if (responder_.joinable()) responder_.join();
    AppFixture::TearDown();
  }

  static Json ftp_connection(uint16_t port, std::string security = "none", std::string user = "", bool passive = true,
                             uint32_t timeout = 15, std::string host = "127.0.0.1") {
    return Json{{"id", "ftp-" + std::to_string(port)},
                {"protocol", "ftp"},
                {"ftp",
                 {{"host", host}, {"port", port}, {"username", user}, {"security", security}, {"passive", passive},
                  {"connectTimeoutSecs", timeout}}}};
  }
  CmdResult connect(const std::string& id, const Json& connection, std::optional<std::string> password = std::nullopt) {
    Json args{{"sessionId", id}, {"connection", connection}};
    if (password) args["secret"] = Json{{"password", *password}};
    return invoke("files_connect", args);
  }
  CmdResult list(const std::string& id, const std::string& path) {
    return invoke("sftp_list", {{"sessionId", id}, {"path", path}});
  }
  std::vector<std::string> listed_names(const CmdResult& r) {
    std::vector<std::string> out;
    if (r)
      for (const auto& e : (*r)["entries"]) out.push_back(e["name"].get<std::string>());
    return out;
  }
  // A transfer command with a fresh channel; the channel's messages afterwards.
  CmdResult transfer(const std::string& cmd, Json args, std::vector<Json>* messages = nullptr) {
    // The first transfer gets 1. The counter is not atomic, so one thread at a time may call this.
    uint32_t k = ++channel_;
    args["onProgress"] = Json{{"__channel", k}};
    auto r = invoke(cmd, args);
    if (messages) *messages = sh().channel(k) ? sh().channel(k)->messages() : std::vector<Json>{};
    return r;
  }
  // A success gives text with its own prefix, so comparing it with an expected error fails and
  // shows the result.
  static std::string error_of(const CmdResult& r) { return r ? std::string("<ok> ") + r->dump() : r.error(); }

  std::atomic<Answer> answer_{Answer::Accept};
  std::atomic<int> prompts_{0};

 private:
  std::thread responder_;
  std::atomic<bool> stop_{false};
  uint32_t channel_ = 0;
};

inline std::string sha256_of_file(const std::filesystem::path& p) {
  std::string bytes = read_text_file(p);
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) {
    // High half first: the byte 0xAF gives index 10, then 15, so "af".
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// More than the socket buffers of both ends may grow to on this machine (the largest sizes the kernel
// gives them), so a reader that takes nothing holds the sender back.
inline size_t more_than_socket_buffers() {
  auto largest = [](const char* path) {
    std::ifstream f(path);
    // Stays 0 when the file cannot be read, leaving the 8 MiB below as the least result. Largest
    // sizes of 6 and 4 MiB give 2 * 10 + 8 = 28 MiB.
    size_t least = 0, initial = 0, most = 0;
    f >> least >> initial >> most;
    return most;
  };
  return 2 * (largest("/proc/sys/net/ipv4/tcp_rmem") + largest("/proc/sys/net/ipv4/tcp_wmem")) + (8u << 20);
}

// The same size and seed give the same bytes. The temporary stream closes with its statement, so
// the file is complete on return.
inline void write_random_file(const std::filesystem::path& p, size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string bytes(size, '\0');
  for (auto& c : bytes) c = char(rng());
  std::ofstream(p, std::ios::binary) << bytes;
}


}  // namespace sk::testing
