// NTLM through winpr's SSPI as the authentication package of CredSSP.
#pragma once

#include <memory>
#include <string>

#include "rdp/credssp.hpp"

namespace sk {

std::unique_ptr<AuthPackage> make_ntlm_package(const CredsspIdentity& id, std::string* error);

}  // namespace sk
