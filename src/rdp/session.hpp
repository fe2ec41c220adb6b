// The session driver: connection (TLS, NLA, or standard security through its hook) and the active
// session over the protocol library.
#pragma once

#include "rdp/mod.hpp"

namespace sk {

// Runs one whole session on the session thread's runtime. The channel ends are lent for the call.
Task<SessionEnd> rdp_run_session(RdpSessionParams params, InputReceiver* input, const UiSender* ui);

}  // namespace sk
