// The entry of a terminal session (SSH or WSL) in the shared session map, the messages the input
// commands queue to it, and the events it sends to the interface.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "port/shell.hpp"
#include "state/output_pacing.hpp"

namespace sk {

class SshClient;

// What commands send to a terminal session. Data is what the user typed or pasted (a password into a
// silent prompt, perhaps): it is wiped when the message goes, written or dropped, and when it is
// assigned over; the one who takes the bytes out wipes them once written.
struct SessionMsg {
  enum class Kind { Data, Resize, Close };
  Kind kind = Kind::Data;
  std::vector<uint8_t> data;  // Data
  uint32_t cols = 0, rows = 0;  // Resize

  SessionMsg() = default;
  SessionMsg(SessionMsg&& o) noexcept = default;
  SessionMsg& operator=(SessionMsg&& o) noexcept;
  SessionMsg(const SessionMsg&) = delete;
  SessionMsg& operator=(const SessionMsg&) = delete;
  ~SessionMsg();
};

// An entry of AppState::terminal_sessions. A session removes its entry only while it is still its own
// (SessionRegistry::remove_if_own): a later session may have taken the id over.
struct TerminalSession {
  // Queues a message to the session; never blocks. False (the message dropped) when the session no
  // longer takes messages.
  std::function<bool(SessionMsg)> send;
  // The SSH connection of an SSH terminal (shared with a file browser on the same id); null for WSL.
  std::shared_ptr<SshClient> ssh;
  // The pacing of the session's output by what its page reports drawn (terminal_ack); null while the
  // session is still opening.
  std::shared_ptr<OutputPacing> pacing;
  // The entry of a session still opening (not yet its running session's).
  bool opening = false;
  // A close was sent to it: a later opening of the same id takes the id over at once, so that the
  // close ends only what came before it.
  std::atomic<bool> closed{false};
  // Its teardown has begun (set by the session, before its file session closes): SFTP still opening on
  // its connection is not registered after that. Shared, so that an opening holds it without holding
  // the entry (whose drop ends the session).
  std::shared_ptr<std::atomic<bool>> ending = std::make_shared<std::atomic<bool>>(false);
};

// A message to the interface on a terminal session's event channel.
struct SessionEvent {
  enum class Kind { Data, Closed };
  Kind kind = Kind::Data;
  std::vector<uint8_t> data;          // Data: one piece of output
  std::optional<std::string> reason;  // Closed
  std::optional<uint32_t> code;       // Closed

  static SessionEvent output(std::span<const uint8_t> bytes) {
    SessionEvent e;
    e.data.assign(bytes.begin(), bytes.end());
    return e;
  }
  static SessionEvent closed(std::optional<std::string> reason, std::optional<uint32_t> code) {
    SessionEvent e;
    e.kind = Kind::Closed;
    e.reason = std::move(reason);
    e.code = code;
    return e;
  }
};

// {"type":"data","data":base64} or {"type":"closed","reason":...,"code":...} (both keys always).
Json session_event_json(const SessionEvent& e);
// Sends the event on the channel as a JSON message.
void ssh_event_serialize(PageChannel& channel, const SessionEvent& e);
// Sends one piece of output as a data event, its base64 written straight into the message text.
void send_output_event(PageChannel& channel, std::span<const uint8_t> bytes);

}  // namespace sk
