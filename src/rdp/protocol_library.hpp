// The protocol library of remote desktops (FreeRDP, and winpr's NTLM for CredSSP) with its tree of
// dependencies lives in a module of its own, skarvel-rdp.so beside the program, loaded when the first
// remote desktop opens: a program that never opens one never maps it.
//
// The module (rdp/library/) is linked with nothing of the core. It reaches the session only through
// the objects handed to it here (virtual calls and std::function), and is handed every parameter
// it reads, so it looks up no symbol in the program.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <tl/expected.hpp>

#include "rdp/credssp.hpp"
#include "rdp/errors.hpp"
#include "rdp/rects.hpp"
#include "rdp/session_params.hpp"

namespace sk {

// Where the library thread reports what it drew and what the server asked for; the session's side
// (rdp/library_session) turns it into messages for the interface. Called on the library thread only.
class RdpDisplay {
 public:
  virtual ~RdpDisplay() = default;
  // The connection is active with a desktop of W×H.
  virtual void connected(uint16_t width, uint16_t height) = 0;
  // The server resized the desktop: the whole new image is to be sent.
  virtual void resized(uint16_t width, uint16_t height) = 0;
  // A region of the image changed.
  virtual void damaged(DirtyRect r) = 0;
  // How long until the changed regions are due to be sent; nothing while none waits.
  virtual std::optional<std::chrono::milliseconds> flush_due() = 0;
  // Sends the changed regions of the W×H image (rows of `stride` bytes).
  virtual void flush(std::span<const uint8_t> image, uint32_t stride, uint16_t width, uint16_t height) = 0;
  // Pointer shapes: an RGBA image with its hot spot, hidden, the system's default.
  virtual void pointer(uint16_t width, uint16_t height, uint16_t hot_x, uint16_t hot_y,
                       std::span<const uint8_t> rgba) = 0;
  virtual void pointer_hidden() = 0;
  virtual void pointer_default() = 0;
};

// Why a session of the library ended: normally (neither set), the library's error while it connected,
// or a text of ours that is shown as it is.
struct RdpLibraryEnd {
  std::optional<ConnectError> connect_error;
  std::optional<std::string> text;
  bool failed() const { return connect_error || text; }
};

// One session of the library, speaking standard-security framing without encryption over one end
// of a socket pair (the relay holds the other end and does the real security).
class RdpLibraryDriver {
 public:
  virtual ~RdpLibraryDriver() = default;
  // The library thread's body: connects and runs the session until it ends or stop() is called; why
  // it ended.
  virtual RdpLibraryEnd run() = 0;
  // Asks run() to end (any thread).
  virtual void stop() = 0;
  // Asks the server for a new desktop size through display control (nothing when it is not open);
  // any thread.
  virtual void request_resize(uint16_t width, uint16_t height) = 0;
};

class RdpProtocolLibrary {
 public:
  virtual ~RdpProtocolLibrary() = default;
  // A session over `fd` (owned by the driver from now on) announcing `params` (read during this call
  // only); `client_address` is the real local address of the TCP connection. Reports to `display`,
  // which outlives the driver. Nothing, with `error` set, when the library cannot start one.
  virtual std::unique_ptr<RdpLibraryDriver> make_driver(const RdpSessionParams& params, int fd,
                                                        const std::string& client_address, RdpDisplay& display,
                                                        std::string* error) = 0;
  // NTLM as the authentication package of CredSSP.
  virtual std::unique_ptr<AuthPackage> make_ntlm_package(const CredsspIdentity& id, std::string* error) = 0;
};

// The module's one entry point, by this name: the library when `interface_version` is the one the
// module was built with, else nothing.
inline constexpr const char* kRdpModuleFile = "skarvel-rdp.so";
inline constexpr const char* kRdpModuleEntry = "skarvel_rdp_protocol_library";
inline constexpr int kRdpModuleInterfaceVersion = 2;
using RdpModuleEntry = RdpProtocolLibrary* (*)(int interface_version);

// Loads the module from the program's own folder the first time it is called (on the calling
// thread; later calls answer at once). The loader's text when it cannot be loaded; a later call
// tries again.
tl::expected<RdpProtocolLibrary*, std::string> load_rdp_protocol_library();
// The same from a given file (for tests).
tl::expected<RdpProtocolLibrary*, std::string> load_rdp_protocol_library_from(const std::string& path);

}  // namespace sk
