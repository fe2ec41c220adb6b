// The page of the development host as the memory tests play it: its calls and their answers, the
// server keys it is asked about accepted, what its terminals showed; and the secrets it gives the host,
// looked for in the host's memory afterwards.
#pragma once

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "../fixtures/memory_scan.hpp"
#include "lib/base64.hpp"
#include "lib/json.hpp"
#include "running_devhost.hpp"

namespace sk::testing {

// The page: the answers that came, with the server keys asked about meanwhile accepted, and what its
// terminals showed.
struct ScannedPage {
  WsClient ws;
  std::map<int, Json> replies;
  std::map<int, std::string> output;  // of each terminal's channel
  std::set<int> closed;               // terminals whose end came

  bool send(const Json& message) { return ws.send_text(json::dump_compact(message)); }
  // Reads what comes until `done` holds; false when it did not within a minute.
  bool read_until(const std::function<bool()>& done) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < end) {
      auto m = ws.next(std::chrono::milliseconds(500));
      if (!m || m->opcode != 1) continue;
      Json j = Json::parse(m->data);
      if (j["t"] == "reply") {
        replies[j["id"].get<int>()] = j;
      } else if (j["t"] == "event" && j["event"] == "ssh://hostkey") {
        send(invoke_message(900000 + int(replies.size()), "hostkey_respond",
                            {{"requestId", j["payload"]["requestId"]}, {"accept", true}}));
      } else if (j["t"] == "chan" && j["msg"].is_object() && j["msg"]["type"] == "data") {
        auto bytes = base64_decode(j["msg"]["data"].get<std::string>());
        if (bytes) output[j["ch"].get<int>()].append(bytes->begin(), bytes->end());
      } else if (j["t"] == "chan" && j["msg"].is_object() && j["msg"]["type"] == "closed") {
        closed.insert(j["ch"].get<int>());
      }
    }
    return done();
  }
  // The answer to call `id`; null when none came within a minute.
  Json answer(int id) {
    read_until([&] { return replies.count(id) != 0; });
    return replies.count(id) ? replies[id] : Json();
  }
};

// What a terminal is sent as typed: its bytes as the page gives them, a number each.
inline Json typed(int id, const std::string& session, std::string_view text) {
  Json bytes = Json::array();
  for (unsigned char c : text) bytes.push_back(int(c));
  return invoke_message(id, "ssh_write", {{"sessionId", session}, {"data", std::move(bytes)}});
}

// A secret of the page: what is looked for is all of it past its first kAllocatorLinks bytes (a freed
// copy keeps the rest); the last character tells them apart.
inline std::string page_secret(const std::string& kind, char which) {
  return kind + "-da-pagina-Qx7k2Zm9Lr-wq4Vt8e-Hj3Pn-" + which;
}

// The needle of `secret`, written into `needle`.
inline size_t fill_tail(char* needle, const std::string& secret) {
  const std::string_view tail = std::string_view(secret).substr(kAllocatorLinks);
  std::memcpy(needle, tail.data(), tail.size());
  return tail.size();
}

// Where copies of `secret` remain in the host.
inline std::vector<std::string> copies_of(pid_t pid, const std::string& secret) {
  return copies_in_memory(pid, [&](char* needle) { return fill_tail(needle, secret); });
}

// The opening of session `session` as a terminal (ssh_open) or a file session (files_connect) as root
// on `port`, logging in with `auth` and the page's `secret`, as call `id`.
inline Json opening_with(int id, const std::string& session, bool terminal, uint16_t port, const Json& auth,
                         const Json& secret, int connect_seconds = 20) {
  Json ssh = {{"host", "127.0.0.1"}, {"port", port}, {"username", "root"},
              {"connectTimeoutSecs", connect_seconds}, {"auth", auth}};
  if (!terminal)
    return invoke_message(id, "files_connect",
                  {{"sessionId", session}, {"connection", {{"id", "c-" + session}, {"protocol", "sftp"}, {"ssh", ssh}}},
                   {"secret", secret}});
  return invoke_message(id, "ssh_open",
                {{"args", {{"sessionId", session}, {"connection", {{"id", "c-" + session}, {"ssh", ssh}}},
                           {"tunnels", Json::array()}, {"cols", 80}, {"rows", 24}, {"secret", secret}}},
                 {"onEvent", {{"__channel", id}}}});
}

// The same with a password.
inline Json opening(int id, const std::string& session, bool terminal, uint16_t port, const std::string& password,
                    int connect_seconds = 20) {
  return opening_with(id, session, terminal, port, {{"method", "password"}}, {{"password", password}}, connect_seconds);
}

inline Json closing(int id, const std::string& session, bool terminal) {
  return invoke_message(id, terminal ? "ssh_close" : "files_disconnect", {{"sessionId", session}});
}

}  // namespace sk::testing
