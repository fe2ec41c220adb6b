// Where standard RDP security plugs into the session: the relay runs this layer between the library
// and a plain TCP connection whose X.224 negotiation selected PROTOCOL_RDP.
#pragma once

#include <memory>

#include "rdp/relay.hpp"

namespace sk {

struct LegacyContext {
  const RdpSessionParams* params = nullptr;
  UiSender ui;                 // for the "cert" control event of the server's RSA key
  Bytes server_confirm;        // the server's X.224 Connection Confirm
};

// The standard-security layer, or nothing when this build has none (src/rdp/legacy/).
std::unique_ptr<RelaySecurity> make_legacy_security(const LegacyContext& ctx);

}  // namespace sk
