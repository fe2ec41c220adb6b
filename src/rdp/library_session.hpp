// The protocol library's side of one session, as the relay sees it: the module's driver on a thread
// of its own, and the display it reports to, which turns the changed regions (merged, sent at most
// every 16 ms), the pointer shapes and the desktop's size into the session's UI messages.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "rdp/messages.hpp"
#include "rdp/protocol_library.hpp"
#include "rdp/session_params.hpp"

namespace sk {

class LibrarySession {
 public:
  struct Events {
    // Called on the library thread: the connection is active (once), or the thread ended (last).
    std::function<void()> on_active;
    std::function<void(RdpLibraryEnd end)> on_end;
  };
  // Starts the thread; `fd` is the library's end of the socket pair (owned by it from now on). When
  // the library cannot start a session, on_end reports why (on the calling thread).
  static std::unique_ptr<LibrarySession> start(RdpProtocolLibrary& library, const RdpSessionParams& params, int fd,
                                               const std::string& client_address, UiSender ui, Events events);
  ~LibrarySession();

  // The current desktop size (0 × 0 until active).
  uint16_t width() const;
  uint16_t height() const;
  // Asks the server for a new desktop size through display control (nothing when it is not open).
  void request_resize(uint16_t width, uint16_t height);
  // Ends the thread and waits for it.
  void stop();

  class Display;

 private:
  LibrarySession() = default;
  std::unique_ptr<Display> display_;
  std::unique_ptr<RdpLibraryDriver> driver_;
  std::thread thread_;
};

}  // namespace sk
