// RDP sessions: the records rdp_open reads, the session thread, the event pump and the certificate
// check, and the input forwarding of rdp_input / rdp_close.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/error.hpp"
#include "lib/json.hpp"
#include "lib/text.hpp"
#include "rdp/input.hpp"
#include "rdp/messages.hpp"
#include "port/shell.hpp"
#include "vault/secret.hpp"

namespace sk {

enum class RdpSecurity : uint8_t { Auto, Nla, Tls, Rdp };

struct RdpConfig {
  std::string host;
  uint16_t port = 3389;
  std::string username;
  std::optional<std::string> domain;
  RdpSecurity security = RdpSecurity::Auto;
  std::optional<uint32_t> keyboard_layout;
  bool clipboard = true;
};

struct RdpOpenArgs {
  std::string session_id;
  std::string connection_id;
  RdpConfig rdp;
  uint16_t width = 0;
  uint16_t height = 0;
  std::optional<Secret> secret;
};

struct RdpSessionParams {
  std::string host;
  uint16_t port = 3389;
  std::string username;
  std::string password;
  std::optional<std::string> domain;
  RdpSecurity security = RdpSecurity::Auto;
  uint32_t keyboard_layout = 0;
  std::string client_name;
  uint16_t width = 0;
  uint16_t height = 0;
  uint64_t connect_timeout_secs = 15;

  RdpSessionParams() = default;
  RdpSessionParams(RdpSessionParams&&) noexcept = default;
  RdpSessionParams& operator=(RdpSessionParams&&) noexcept = default;
  RdpSessionParams(const RdpSessionParams&) = default;
  RdpSessionParams& operator=(const RdpSessionParams&) = default;
  ~RdpSessionParams();  // wipes the password
};

// The entry of a session in AppState::rdp_sessions: the sending end of its input channel.
class RdpSessionHandle {
 public:
  explicit RdpSessionHandle(InputSender s) : input(std::move(s)) {}
  InputSender input;
};

// How a session ended: success with an optional reason, or failure with its text.
struct SessionEnd {
  bool failed = false;
  std::optional<std::string> text;
  static SessionEnd ok(std::optional<std::string> reason = std::nullopt) { return {false, std::move(reason)}; }
  static SessionEnd fail(std::string t) { return {true, std::move(t)}; }
};

namespace json {
JResult<RdpSecurity> read_rdp_security(const Json& v);
JResult<RdpConfig> read_rdp_config(const Json& v);
JResult<RdpOpenArgs> read_rdp_open_args(const Json& v);
}  // namespace json

// A layout name (8 hexadecimal digits, "+" allowed once in front) read as a number; 0 when unreadable.
uint32_t parse_keyboard_layout_name(std::string_view name);
// The system's current keyboard layout as a Windows layout number.
uint32_t system_keyboard_layout();
// COMPUTERNAME, then HOSTNAME, then "Skarvel".
std::string rdp_client_name();
// "rdp-" + the first 8 bytes of the id.
std::string rdp_thread_name(std::string_view session_id);

// The body of rdp_open after its arguments were read.
Task<Status> rdp_open(RdpOpenArgs args, PageChannelPtr on_event);
// Forwards a batch of JSON events to the session's input channel (CertAnswer never passes).
void rdp_send_inputs(const std::string& session_id, const std::vector<Json>& events);

// The session thread's body: runs the driver on its own single-threaded runtime and always ends
// with exactly one "closed" control event.
void rdp_session_thread(RdpSessionParams params, InputReceiver input, UiSender ui);

// Forwards a session's messages to the interface; runs until the UI-message channel ends.
Task<void> rdp_event_pump(std::string host, uint16_t port, std::string session_id,
                          UiReceiver ui, InputSender input, PageChannelPtr on_event,
                          std::shared_ptr<RdpSessionHandle> own_entry);
Task<void> rdp_cert_check_task(InputSender input, std::string host, uint16_t port,
                               std::optional<std::string> fingerprint);

}  // namespace sk
