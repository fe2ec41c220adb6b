// The protocol-library driver: FreeRDP on a thread of its own, talking standard-security
// framing over one end of a socket pair (the relay holds the other end and does the real security).
// It decodes the server's graphics into the desktop image, sends merged rectangles every 16 ms and
// the pointer shapes, and sends display-control layouts on request.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "rdp/messages.hpp"
#include "rdp/session_params.hpp"

namespace sk {

class FreerdpDriver {
 public:
  struct Events {
    // Called on the library thread: the connection is active (once), or the thread ended (last).
    std::function<void()> on_active;
    std::function<void(std::optional<std::string> error)> on_end;
  };
  // Starts the thread; `fd` is the library's end of the socket pair (owned by it from now on).
  static std::unique_ptr<FreerdpDriver> start(const RdpSessionParams& params, int fd, std::string client_address,
                                               UiSender ui, Events events);
  ~FreerdpDriver();

  // The current desktop size (0 × 0 until active).
  uint16_t width() const { return width_.load(); }
  uint16_t height() const { return height_.load(); }
  // Asks the server for a new desktop size through display control (nothing when it is not open).
  void request_resize(uint16_t width, uint16_t height);
  // Ends the thread and waits for it.
  void stop();

  struct Impl;
  std::atomic<uint16_t> width_{0}, height_{0};

 private:
  FreerdpDriver() = default;
  std::shared_ptr<Impl> impl_;
  std::thread thread_;
};

}  // namespace sk
