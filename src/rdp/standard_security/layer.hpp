// Standard RDP security as the relay's security layer: it runs between the library and a plain TCP
// connection whose X.224 negotiation selected PROTOCOL_RDP.
#pragma once

#include <chrono>
#include <memory>

#include "rdp/relay.hpp"

namespace sk {

struct StandardSecurityContext {
  const RdpSessionParams* params = nullptr;
  UiSender ui;                 // for the question about the server's RSA key
  Bytes server_confirm;        // the server's X.224 Connection Confirm
};

// The standard-security layer for one connection. Made once the negotiation is over: from then on
// the rest of the connection and the user's verdict on the server key have 130 seconds together;
// once the verdict is in, the time the question was open is given back to the rest.
std::unique_ptr<RelaySecurity> make_standard_security_layer(const StandardSecurityContext& ctx);

// The 130 seconds above (tests shorten them).
std::chrono::milliseconds standard_security_connect_limit();
void set_standard_security_connect_limit(std::chrono::milliseconds limit);

}  // namespace sk
