// The page of the development host as the tests of busy pages drive it: its calls and what came
// back, the server-key prompts answered unless held, and the servers' stand-ins these tests share.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../fixtures/net.hpp"
#include "../fixtures/ws_client.hpp"
#include "lib/json.hpp"
#include "lib/limits.hpp"
#include "running_devhost.hpp"

namespace sk::testing {

inline constexpr const char* kAskedPassword = "s3nha-quando-pedido";


inline Json ssh_connection(const std::string& id, uint16_t port, int connect_seconds = 15) {
  return {{"id", id},
          {"ssh", {{"host", "127.0.0.1"}, {"port", port}, {"username", "root"},
                   {"connectTimeoutSecs", connect_seconds}, {"auth", {{"method", "password"}}}}}};
}

// The same connection as a file browser's (SFTP).
inline Json sftp_connection(const std::string& id, uint16_t port, int connect_seconds = 15) {
  Json c = ssh_connection(id, port, connect_seconds);
  c["protocol"] = "sftp";
  return c;
}

// ssh_open of session `session` as root with the password, its events on channel `id`; with a local
// forward from `forward_port` when it is not 0.
inline Json ssh_open(int id, const std::string& session, uint16_t port, int connect_seconds = 15, uint16_t forward_port = 0) {
  Json tunnels = Json::array();
  if (forward_port)
    tunnels.push_back({{"id", "f-" + session}, {"name", "encaminhamento"}, {"kind", "local"},
                       {"sshConnectionId", "c-" + session}, {"bindHost", "127.0.0.1"}, {"bindPort", forward_port},
                       {"destHost", "127.0.0.1"}, {"destPort", port}});
  Json args = {{"sessionId", session}, {"connection", ssh_connection("c-" + session, port, connect_seconds)},
               {"tunnels", tunnels}, {"cols", 80}, {"rows", 24}, {"secret", {{"password", kAskedPassword}}}};
  return invoke_message(id, "ssh_open", {{"args", args}, {"onEvent", {{"__channel", id}}}});
}

// The page: what came on the bridge, with the server-key prompts answered "accept" unless held.
struct BusyPage {
  RunningDevHost& host;
  std::optional<WsClient> ws;
  std::map<int, Json> replies;
  std::vector<int> reply_order;
  std::map<int, std::vector<Json>> channels;
  std::vector<Json> prompts;
  std::vector<Json> events;  // the other events it listens to, in order
  bool accept_prompts = true;
  int next_id = 100000;

  explicit BusyPage(RunningDevHost& h) : host(h) {
    ws.emplace();
    EXPECT_EQ(ws->connect(host.port, "/bridge?token=" + host.token, host.origin()), 101);
    send({Json{{"t", "listen"}, {"event", "ssh://hostkey"}}});
  }
  void send(const std::vector<Json>& messages) {
    std::vector<std::string> texts;
    for (auto& m : messages) texts.push_back(json::dump_compact(m));
    ASSERT_TRUE(ws->send_texts(texts));
  }
  void accept(const Json& prompt) {
    send({invoke_message(next_id++, "hostkey_respond", {{"requestId", prompt["payload"]["requestId"]}, {"accept", true}})});
  }
  // Reads until pred() holds; false when the time ran out first.
  bool until(const std::function<bool()>& pred, std::chrono::seconds within = std::chrono::seconds(60)) {
    auto end = std::chrono::steady_clock::now() + within;
    while (!pred()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      auto m = ws->next(std::chrono::milliseconds(200));
      if (!m || m->opcode != 1) continue;
      Json j = Json::parse(m->data);
      if (j["t"] == "reply") {
        int id = j["id"].get<int>();
        replies[id] = j;
        reply_order.push_back(id);
      } else if (j["t"] == "chan") {
        channels[j["ch"].get<int>()].push_back(j["msg"]);
      } else if (j["t"] == "event" && j["event"] == "ssh://hostkey") {
        prompts.push_back(j);
        if (accept_prompts) accept(j);
      } else if (j["t"] == "event") {
        events.push_back(j);
      }
    }
    return true;
  }
  bool answered(int id) const { return replies.count(id) != 0; }
  // The answer of a call, read until it came.
  Json answer(int id, std::chrono::seconds within = std::chrono::seconds(60)) {
    until([&] { return answered(id); }, within);
    return answered(id) ? replies[id] : Json();
  }
  // Whether the channel's session has sent its "closed".
  bool closed(int channel) {
    for (auto& m : channels[channel])
      if (m["type"] == "closed") return true;
    return false;
  }
  std::string error_of(int id) {
    Json r = answer(id);
    return r.contains("err") ? r["err"].get<std::string>() : "(answered " + r.dump() + ")";
  }
};

// Connections complete in the kernel's queue and are never answered: no server banner ever comes, so
// an opening to it waits until its connect time is over.
struct QuietPort {
  uint16_t port = 0;
  int fd = bind_loopback(SOCK_STREAM, port);
  std::vector<int> taken;
  QuietPort() { ::listen(fd, 1024); }
  ~QuietPort() {
    for (int c : taken) ::close(c);
    ::close(fd);
  }
  // Takes the connections that came so far (they stay open and silent); how many it holds.
  size_t take_waiting() {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    for (int c; (c = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) taken.push_back(c);
    return taken.size();
  }
  // Whether every connection it took has been closed by the other side.
  bool all_closed() const {
    for (int c : taken) {
      char b;
      ssize_t n = ::recv(c, &b, 1, MSG_DONTWAIT);
      if (n > 0 || (n < 0 && errno != ECONNRESET)) return false;
    }
    return true;
  }
};

// The page's long calls all taken by openings that wait on the silent port.
inline std::vector<Json> stalled_openings(int first_id, uint16_t silent_port, int connect_seconds) {
  std::vector<Json> batch;
  for (int i = 0; i < int(limits::kBridgeCallsInFlight); ++i)
    batch.push_back(ssh_open(first_id + i, "parado-" + std::to_string(i), silent_port, connect_seconds));
  return batch;
}

// A wsl.exe that stands for a console whose program says PRONTO and runs until it is ended; the
// folder to put first on the host's PATH.
inline std::filesystem::path fake_console_program(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir / "bin");
  write_text(dir / "bin" / "wsl.exe", "#!/bin/sh\necho PRONTO\nexec sleep 1000\n");
  std::filesystem::permissions(dir / "bin" / "wsl.exe", std::filesystem::perms::owner_all);
  return dir / "bin";
}

inline std::string descriptor_targets(pid_t pid) {
  std::string out;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    out += std::filesystem::read_symlink(it->path(), ec).string() + " ";
  return out;
}

inline bool listening(uint16_t port) {
  int fd = dial(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace sk::testing
