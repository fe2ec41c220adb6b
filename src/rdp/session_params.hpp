// What one RDP session is given (the parameters rdp_open derives for it) and how it ends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/secret_string.hpp"
#include "rdp/open_args.hpp"

namespace sk {

class RdpProtocolLibrary;

struct RdpSessionParams {
  std::string host;
  uint16_t port = 3389;
  std::string username;
  SecretString password;  // empty when the session has none
  std::optional<std::string> domain;  // absent when none was given or it is blank
  RdpSecurity security = RdpSecurity::Auto;
  uint32_t keyboard_layout = 0;
  std::string client_name;
  uint16_t width = 0;
  uint16_t height = 0;
  uint64_t connect_timeout_secs = 15;
  RdpProtocolLibrary* library = nullptr;  // the protocol library's module, loaded by rdp_open
};

// The failure text of a connection attempt ended by a Close or by the end of the input channel.
inline constexpr const char* kCancelledText = "conexão cancelada";

// How a session ended: success with an optional reason, or failure with its text.
struct SessionEnd {
  bool failed = false;
  std::optional<std::string> text;
  static SessionEnd ok(std::optional<std::string> reason = std::nullopt) { return {false, std::move(reason)}; }
  static SessionEnd fail(std::string t) { return {true, std::move(t)}; }
  static SessionEnd cancelled() { return fail(kCancelledText); }
};

// A layout name (8 hexadecimal digits, "+" allowed once in front) read as a number; 0 when unreadable.
uint32_t parse_keyboard_layout_name(std::string_view name);
// The system's current keyboard layout as a Windows layout number.
uint32_t system_keyboard_layout();
// COMPUTERNAME, then HOSTNAME, then "Skarvel".
std::string rdp_client_name();

}  // namespace sk
