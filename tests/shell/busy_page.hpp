// A page of the development host's tests that sends many calls at once: what came on the bridge,
// read as it comes, and a port whose connections are never answered.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../fixtures/net.hpp"
#include "../fixtures/ws_client.hpp"
#include "lib/json.hpp"
#include "running_devhost.hpp"

namespace sk::testing {

// The page: what came on the bridge, with the server-key prompts answered "accept" unless held.
struct BusyPage {
  RunningDevHost& host;
  std::optional<WsClient> ws;
  std::map<int, Json> replies;
  std::vector<int> reply_order;
  std::map<int, std::vector<Json>> channels;
  std::vector<Json> prompts;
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
  std::string error_of(int id) {
    Json r = answer(id);
    return r.contains("err") ? r["err"].get<std::string>() : "(answered " + r.dump() + ")";
  }
};

// Connections complete in the kernel's queue and are never accepted: no server banner ever comes, so
// an opening to it waits until its connect time is over.
struct QuietPort {
  uint16_t port = 0;
  int fd = bind_loopback(SOCK_STREAM, port);
  QuietPort() { ::listen(fd, 1024); }
  ~QuietPort() { ::close(fd); }
};

}  // namespace sk::testing
