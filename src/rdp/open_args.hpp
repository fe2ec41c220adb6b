// The records rdp_open reads: the RDP settings of a saved connection and the call's arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "lib/json.hpp"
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

namespace json {
JResult<RdpSecurity> read_rdp_security(const Json& v);
JResult<RdpConfig> read_rdp_config(const Json& v);
JResult<RdpOpenArgs> read_rdp_open_args(const Json& v);
}  // namespace json

}  // namespace sk
