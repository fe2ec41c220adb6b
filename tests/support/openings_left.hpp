// What the registries of openings under way still hold, named: every one is empty once the sessions
// of a case have ended, however they ended (opened and closed, closed while opening, failed).
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "files/openings.hpp"
#include "rdp/input_forwarding.hpp"
#include "ssh/terminal.hpp"
#include "state/app_state.hpp"
#include "tunnel/registry.hpp"

namespace sk {

// Empty when nothing is left; else what is, for the failure's message.
inline std::string openings_left() {
  std::string out;
  auto count = [&](const char* what, size_t n) {
    if (n) out += std::string(what) + ": " + std::to_string(n) + "; ";
  };
  count("file openings", file_openings().size());
  count("remote-desktop openings", rdp_openings().size());
  count("tunnel starts", tunnel_openings().size());
  count("terminal opening calls", terminal_openings().size());
  size_t terminals = 0;
  app_state().terminal_sessions.for_each([&](const std::string&, const auto& entry) { terminals += entry->opening; });
  count("terminal openings", terminals);
  return out;
}

// Whether every registry of openings is empty within the time (the last ones leave as their tasks
// unwind).
inline bool openings_end(std::chrono::milliseconds within = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (!openings_left().empty()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace sk
