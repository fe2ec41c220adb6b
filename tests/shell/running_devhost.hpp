// The development host started as a program by a test, with fresh data folders, and the bridge
// WebSocket's next JSON message.
#pragma once

#include <regex>
#include <string>

#include "support/build_paths.hpp"
#include "../fixtures/process.hpp"
#include "../fixtures/ws_client.hpp"
#include "lib/json.hpp"

namespace sk::testing {

struct RunningDevHost {
  TempDir dir{"devhost"};
  Child child;
  uint16_t port = 0;
  std::string token;
  std::string line;

  // `standins`: the folder of the dialog stand-ins; `with_stderr`: the host's standard error is read
  // with its output; `env`: more changes to the host's environment.
  explicit RunningDevHost(std::string standins = "", bool with_stderr = false,
                          const std::string& program = binary_path("/skarvel-devhost"), EnvChanges env = {}) {
    env.insert({{"XDG_DATA_HOME", (dir / "data").string()},
                {"HOME", (dir / "home").string()},
                {"SKARVEL_DEVHOST_STANDINS", standins},
                {"ASAN_OPTIONS", "detect_leaks=0"}});
    child = Child::start({program, "--port", "0"}, env, /*capture_stdout=*/true, /*pass_fd=*/-1, with_stderr);
    line = child.read_line(std::chrono::seconds(120)).value_or("");
    std::smatch m;
    static const std::regex ready(R"(^skarvel-devhost listening on http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{32,})$)");
    if (std::regex_match(line, m, ready)) {
      port = uint16_t(std::stoi(m[1]));
      token = m[2];
    }
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }
};

// The next message as JSON; null when none came or it is not a text message.
inline Json next_json(WsClient& ws) {
  auto m = ws.next();
  if (!m || m->opcode != 1) return Json();
  return Json::parse(m->data);
}

// The page's call of a command.
inline Json invoke_message(int id, const std::string& cmd, Json args = Json::object()) {
  return Json{{"t", "invoke"}, {"id", id}, {"cmd", cmd}, {"args", std::move(args)}};
}

}  // namespace sk::testing
