// Random values from the operating system's secure source, and UUID version 4 ids.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace sk {

// Fills `out` from the OS source; a failure of the source is a fatal internal error.
void os_random(std::span<uint8_t> out);
// Lower-case hyphenated UUID version 4.
std::string uuid_v4();
// `nbytes` random bytes as lower-case hex (tokens).
std::string random_hex(size_t nbytes);

}  // namespace sk
