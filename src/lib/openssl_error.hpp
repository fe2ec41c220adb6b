// The text of the calling thread's OpenSSL error queue.
#pragma once

#include <string>

namespace sk {

// Takes every error queued on this thread, in order, joined by "; "; empty when none was queued.
std::string openssl_error_text();

}  // namespace sk
