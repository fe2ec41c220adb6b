// A headless shell with helpers to open RDP sessions and read their messages.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "lib/json.hpp"
#include "support/headless/headless_shell.hpp"
#include "state/app_state.hpp"
#include "tests/fixtures/net.hpp"
#include "tests/support/temp_dir.hpp"

namespace sk {

// Polls until the process is back to `fds` descriptors and `threads` threads (or 10 s have passed).
inline bool back_to(size_t fds, size_t threads) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    if (own_descriptor_count() <= fds && own_thread_count() <= threads) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The descriptor and thread counts once they have held still for half a second (or 10 s have passed).
inline std::pair<size_t, size_t> settled_counts() {
  using namespace std::chrono_literals;
  std::pair<size_t, size_t> last{own_descriptor_count(), own_thread_count()};
  auto since = std::chrono::steady_clock::now(), until = since + 10s;
  while (std::chrono::steady_clock::now() < until && std::chrono::steady_clock::now() - since < 500ms) {
    std::this_thread::sleep_for(20ms);
    std::pair<size_t, size_t> now{own_descriptor_count(), own_thread_count()};
    if (now != last) last = now, since = std::chrono::steady_clock::now();
  }
  return last;
}

struct RdpTestShell {
  sk::testing::TempDir dir;  // declared first: removed once the shell has ended
  HeadlessShell sh;

  explicit RdpTestShell(const std::string& name) : dir("rdp-" + name), sh(dir / "data", dir / "home") {
    auto r = sh.run_setup();
    EXPECT_TRUE(r);
  }
  ~RdpTestShell() { reset_app_state_for_tests(); }

  CmdResult open(const std::string& rdp_json, uint32_t channel, const std::string& session_id = "s1",
                 uint16_t width = 1024, uint16_t height = 768, Json secret = nullptr) {
    Json args = {{"sessionId", session_id}, {"connectionId", "c-" + session_id},
                 {"rdp", Json::parse(rdp_json)}, {"width", width}, {"height", height}, {"secret", secret}};
    return sh.invoke("rdp_open", Json{{"args", args}, {"onEvent", {{"__channel", channel}}}});
  }

  std::vector<std::vector<uint8_t>> messages(uint32_t k) {
    auto ch = sh.channel(k);
    return ch ? ch->byte_messages() : std::vector<std::vector<uint8_t>>{};
  }
  static std::optional<Json> control(const std::vector<uint8_t>& m) {
    if (m.empty() || m[0] != 1) return std::nullopt;
    return Json::parse(std::string(m.begin() + 1, m.end()));
  }
  // Waits until a message satisfies pred; returns its index.
  template <class F>
  std::optional<size_t> wait_message(uint32_t k, F&& pred, std::chrono::seconds timeout = std::chrono::seconds(40)) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      auto ms = messages(k);
      for (size_t i = 0; i < ms.size(); ++i)
        if (pred(ms[i])) return i;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }
  std::optional<Json> wait_control(uint32_t k, const std::string& type, std::chrono::seconds timeout = std::chrono::seconds(40)) {
    auto i = wait_message(k, [&](const std::vector<uint8_t>& m) {
      auto c = control(m);
      return c && (*c)["type"] == type;
    }, timeout);
    if (!i) return std::nullopt;
    return control(messages(k)[*i]);
  }
  // The "closed" event, checked to be the last message (and the only "closed").
  std::optional<Json> wait_closed(uint32_t k, std::chrono::seconds timeout = std::chrono::seconds(40)) {
    auto c = wait_control(k, "closed", timeout);
    if (!c) return c;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto ms = messages(k);
    size_t n = 0;
    for (auto& m : ms) {
      auto e = control(m);
      if (e && (*e)["type"] == "closed") ++n;
    }
    EXPECT_EQ(n, 1u);
    EXPECT_TRUE(control(ms.back()) && (*control(ms.back()))["type"] == "closed");
    return c;
  }
  // Screen updates (bitmap rectangles) received so far on channel k.
  size_t screen_updates(uint32_t k) {
    size_t n = 0;
    for (auto& m : messages(k))
      if (!m.empty() && m[0] == 2) ++n;
    return n;
  }
  // Waits until no screen update has come for `calm`; false when the screen keeps changing.
  bool wait_until_quiet(uint32_t k, std::chrono::milliseconds calm = std::chrono::milliseconds(1500),
                        std::chrono::seconds timeout = std::chrono::seconds(30)) {
    auto until = std::chrono::steady_clock::now() + timeout;
    size_t seen = screen_updates(k);
    auto since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      size_t now = screen_updates(k);
      if (now != seen) {
        seen = now;
        since = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - since >= calm) {
        return true;
      }
    }
    return false;
  }
  // Answers the next trust prompt (after `skip` earlier ones); its payload, or nothing when none came.
  std::optional<Json> answer_prompt(bool accept, size_t skip = 0) {
    RecordedEvent ev;
    if (!sh.wait_event("ssh://hostkey", std::chrono::seconds(30), &ev, skip)) return std::nullopt;
    auto r = sh.invoke("hostkey_respond", Json{{"requestId", ev.payload["requestId"]}, {"accept", accept}});
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return ev.payload;
  }
  CmdResult input(const std::string& session_id, Json events) {
    return sh.invoke("rdp_input", Json{{"sessionId", session_id}, {"events", std::move(events)}});
  }
};

}  // namespace sk
