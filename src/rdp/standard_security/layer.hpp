// Standard RDP security as the relay's security layer: it runs between the library and a plain TCP
// connection whose X.224 negotiation selected PROTOCOL_RDP.
#pragma once

#include <memory>

#include "rdp/relay.hpp"

namespace sk {

struct StandardSecurityContext {
  const RdpSessionParams* params = nullptr;
  UiSender ui;                 // for the question about the server's RSA key
  Bytes server_confirm;        // the server's X.224 Connection Confirm
};

// The standard-security layer for one connection.
std::unique_ptr<RelaySecurity> make_standard_security_layer(const StandardSecurityContext& ctx);

}  // namespace sk
