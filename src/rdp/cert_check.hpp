// The certificate check of a session: the trust store's verdict on the server certificate or key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "lib/runtime.hpp"
#include "rdp/input.hpp"

namespace sk {

// Asks the trust store about host:port and the fingerprint (algorithm "X.509") and answers the
// session with one CertAnswer; a failed check counts as a rejection.
Task<void> rdp_cert_check_task(RdpInputSender input, std::string host, uint16_t port,
                               std::optional<std::string> fingerprint);

}  // namespace sk
