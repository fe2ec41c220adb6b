// The entry of a terminal session (SSH or WSL) in the shared session map.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sk {

class SshClient;

// What commands send to a terminal session.
struct SessionMsg {
  enum class Kind { Data, Resize, Close };
  Kind kind = Kind::Data;
  std::vector<uint8_t> data;  // Data
  uint32_t cols = 0, rows = 0;  // Resize
};

struct TerminalSession {
  // Distinguishes this session from a later one opened under the same id: a session removes its
  // map entry only while the entry is still its own.
  uint64_t serial = 0;
  // Queues a message to the session; never blocks.
  std::function<void(SessionMsg)> send;
  // The SSH connection of an SSH terminal (shared with a file browser on the same id); null for WSL.
  std::shared_ptr<SshClient> ssh;
};

uint64_t next_session_serial();

}  // namespace sk
