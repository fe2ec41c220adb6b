// The library's connection errors (its last-error codes) in the kinds of our connection errors, so
// that the tab shows the same texts whichever part of the connection failed.
#pragma once

#include <cstdint>

#include "rdp/errors.hpp"

namespace sk {

// `code` is what freerdp_get_last_error reports after a failed freerdp_connect.
ConnectError freerdp_connect_error(uint32_t code);

}  // namespace sk
