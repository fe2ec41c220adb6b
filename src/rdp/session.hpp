// The session driver: the connection (TLS, NLA, or standard RDP security through its layer) and the
// active session over the protocol library.
#pragma once

#include "rdp/input.hpp"
#include "rdp/messages.hpp"
#include "rdp/session_params.hpp"

namespace sk {

// Runs one whole session on the session thread's runtime. The channel ends are lent for the call.
Task<SessionEnd> rdp_run_session(RdpSessionParams params, RdpInputReceiver* input, const UiSender* ui);

}  // namespace sk
