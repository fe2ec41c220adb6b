// Standard RDP security is not part of this build yet: sessions that need it fail with the
// standard-security text.
#include "rdp/legacy_hook.hpp"

namespace sk {

std::unique_ptr<RelaySecurity> make_legacy_security(const LegacyContext&) { return nullptr; }

}  // namespace sk
