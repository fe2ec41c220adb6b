// What the protocol library announces for a session: its settings, filled from the session's
// parameters and a table of the values every session shares.
#pragma once

#include <string>

#include <freerdp/settings.h>

#include "rdp/session_params.hpp"

namespace sk {

// The library talks standard-security framing without encryption over the socket pair `fd` (the
// relay does the real security); `client_address` is the real local address of the TCP connection.
void apply_freerdp_settings(rdpSettings* s, const RdpSessionParams& p, int fd, const std::string& client_address);

}  // namespace sk
