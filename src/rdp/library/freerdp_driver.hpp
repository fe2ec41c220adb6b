// FreeRDP as the module's driver of one session: the library decodes the server's graphics into the
// desktop image and reports what changed, the pointer shapes and the desktop's size to the session's
// display; display-control layouts go out on request.
#pragma once

#include <memory>
#include <string>

#include "rdp/protocol_library.hpp"

namespace sk {

std::unique_ptr<RdpLibraryDriver> make_freerdp_driver(const RdpSessionParams& params, int fd,
                                                      const std::string& client_address, RdpDisplay& display,
                                                      std::string* error);

}  // namespace sk
