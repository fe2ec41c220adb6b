// Text helpers on UTF-8 strings that follow Unicode's White_Space property.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sk {

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Removes the Unicode white-space characters at both ends.
std::string trim_unicode_ws(std::string_view s);
// Removes them at the end only.
std::string_view trim_unicode_ws_end(std::string_view s);
// Removes them at the start only.
std::string_view trim_unicode_ws_start(std::string_view s);
// The full Unicode lower-case mapping (final sigma included), locale-independent.
std::string full_lower(std::string_view s);
// Splits at runs of Unicode white space; no empty pieces.
std::vector<std::string> split_unicode_ws(std::string_view s);
// Text from outside quoted in a message: at most `max_bytes` of it, cut before a UTF-8 character that
// would not fit, and followed by "…" when it was cut.
std::string quoted_part(std::string_view s, size_t max_bytes);

}  // namespace sk
