#include "rdp/library/freerdp_errors.hpp"

#include <freerdp/error.h>
#include <freerdp/freerdp.h>

namespace sk {

namespace {

// The library's own text of a code (its name when it has no text).
std::string library_text(uint32_t code) {
  const char* text = freerdp_get_last_error_string(code);
  if (text && *text) return text;
  const char* name = freerdp_get_last_error_name(code);
  return name && *name ? name : "error " + std::to_string(code);
}

bool is_access_denied(uint32_t code) {
  switch (code) {
    case FREERDP_ERROR_INSUFFICIENT_PRIVILEGES:         // the server refused the user's rights
    case FREERDP_ERROR_SERVER_INSUFFICIENT_PRIVILEGES:  // the same, in the server's error info
    case FREERDP_ERROR_CONNECT_ACCESS_DENIED:
    case FREERDP_ERROR_CONNECT_LOGON_TYPE_NOT_GRANTED:  // no right to log on remotely
      return true;
    default:
      return false;
  }
}

}  // namespace

ConnectError freerdp_connect_error(uint32_t code) {
  if (is_access_denied(code)) return ConnectError::make("connect", ConnectError::Kind::AccessDenied);
  uint32_t type = GET_FREERDP_ERROR_TYPE(code);
  if (GET_FREERDP_ERROR_CLASS(code) == FREERDP_ERROR_ERRINFO_CLASS) {
    // What the server gave as its reason for ending the connection; its licensing errors apart.
    if (type >= ERRINFO_LICENSE_INTERNAL && type <= ERRINFO_LICENSE_NO_REMOTE_CONNECTIONS)
      return ConnectError::make("licensing", ConnectError::Kind::General, {}, {library_text(code)});
    return ConnectError::make("server", ConnectError::Kind::Reason, library_text(code));
  }
  return ConnectError::make("connect", ConnectError::Kind::General, {}, {library_text(code)});
}

}  // namespace sk
