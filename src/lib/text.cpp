/*
 * Walks UTF-8 text with ICU to trim, split and lower-case it, checks well-formedness by hand, and
 * cuts long text between characters. Trimming and splitting share one step, ws_at, which
 * classifies the character at an offset and hands back where the next begins. Those offsets are
 * int32_t, so the text must stay below 2 GiB. The trims that return a view point into the caller's
 * bytes.
 */
#include "lib/text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace sk {

namespace {
// Whether a white-space character starts at byte i; `next` is the byte after the character.
bool ws_at(std::string_view s, int32_t i, int32_t& next) {
  UChar32 c;
  // Ill-formed bytes give a negative c and so count as text, yet i still advances, which lets the
  // callers' loops end.
  U8_NEXT(s.data(), i, int32_t(s.size()), c);
  next = i;
  return c >= 0 && u_isUWhiteSpace(c);
}
}  // namespace

std::string_view trim_unicode_ws_start(std::string_view s) {
  int32_t n = int32_t(s.size()), begin = 0;
  while (begin < n) {
    int32_t next;
    if (!ws_at(s, begin, next)) break;
    begin = next;
  }
  return s.substr(size_t(begin));
}

std::string_view trim_unicode_ws_end(std::string_view s) {
  int32_t n = int32_t(s.size()), end = 0, i = 0;
  while (i < n) {
    int32_t next;
    // Only a non-space character moves end, so "a b " yields 3 and all-space text yields 0.
    if (!ws_at(s, i, next)) end = next;
    i = next;
  }
  return s.substr(0, size_t(end));
}

std::string trim_unicode_ws(std::string_view s) { return std::string(trim_unicode_ws_end(trim_unicode_ws_start(s))); }

std::vector<std::string> split_unicode_ws(std::string_view s) {
  std::vector<std::string> out;
  int32_t n = int32_t(s.size()), i = 0, start = -1;
  while (i < n) {
    int32_t next;
    bool ws = ws_at(s, i, next);
    if (ws && start >= 0) {
      out.emplace_back(s.substr(size_t(start), size_t(i - start)));
      start = -1;
    } else if (!ws && start < 0) {
      start = i;
    }
    i = next;
  }
  if (start >= 0) out.emplace_back(s.substr(size_t(start)));
  return out;
}

std::string full_lower(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool is_valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t i = 0, n = s.size();
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) { ++i; continue; }
    size_t len;
    // The second byte's range narrows after some leads: E0 80 would be overlong, ED A0 a
    // surrogate.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) { len = 3; if (c == 0xE0) lo = 0xA0; if (c == 0xED) hi = 0x9F; }
    else if (c >= 0xF0 && c <= 0xF4) { len = 4; if (c == 0xF0) lo = 0x90; if (c == 0xF4) hi = 0x8F; }
    else return false;
    if (i + len > n) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (size_t j = 2; j < len; ++j)
      if (p[i + j] < 0x80 || p[i + j] > 0xBF) return false;
    i += len;
  }
  return true;
}

std::string quoted_part(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return std::string(s);
  // s[end] is the first byte dropped; while it is a continuation byte, the cut would split a
  // character. "é" with max_bytes 1 backs up to 0.
  size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return std::string(s.substr(0, end)) + "…";
}

}  // namespace sk
