// The session driver: the connection (TLS, NLA, or standard RDP security through its layer) and the
// active session over the protocol library.
#pragma once

#include "rdp/input.hpp"
#include "rdp/messages.hpp"
#include "rdp/session_params.hpp"

namespace sk {

// Runs one whole session on the session thread's runtime. The input channel, the UI sender and the
// session's Close token are lent for the call.
Task<SessionEnd> rdp_run_session(RdpSessionParams params, RdpInputs* input, const UiSender* ui, CancelToken* close);

}  // namespace sk
