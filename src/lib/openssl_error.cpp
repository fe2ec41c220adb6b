/*
 * Empties the queue as it reads: ERR_get_error removes each error and returns zero at the end.
 */
#include "lib/openssl_error.hpp"

#include <openssl/err.h>

namespace sk {

std::string openssl_error_text() {
  std::string s;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!s.empty()) s += "; ";
    s += buf;
  }
  return s;
}

}  // namespace sk
