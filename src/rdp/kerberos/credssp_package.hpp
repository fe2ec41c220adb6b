// Kerberos as the authentication package of CredSSP: tickets first (through our KDC client), then
// SPNEGO tokens from GSSAPI; sealing is GSSAPI wrap with confidentiality.
#pragma once

#include <memory>
#include <string>

#include "rdp/credssp.hpp"
#include "rdp/errors.hpp"

namespace sk {

// True when the domain names a Kerberos realm with a KDC in the Kerberos configuration: CredSSP
// then uses Kerberos instead of NTLM.
bool kerberos_realm_configured(const std::string& domain);

// The package for the identity; a failure is the connection error of the CredSSP step (a KDC
// failure keeps its "KDC (TCP)" / "KDC (UDP)" context).
Task<tl::expected<std::unique_ptr<AuthPackage>, ConnectError>> make_kerberos_package(CredsspIdentity id);

}  // namespace sk
