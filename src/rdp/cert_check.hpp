// The certificate check of a session: the trust store's verdict on the server certificate or key.
#pragma once

#include <cstdint>
#include <string>

#include "lib/runtime.hpp"
#include "rdp/messages.hpp"

namespace sk {

// Asks the trust store about host:port and the question's fingerprint (algorithm "X.509") and
// answers the question; a failed check counts as a rejection.
Task<void> rdp_cert_check_task(CertQuestion question, std::string host, uint16_t port);

}  // namespace sk
