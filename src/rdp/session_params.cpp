/*
 * Finds the keyboard layout number and the client name from the process environment. The layout is
 * first chosen as text: a locale variable is matched against a table, and the hexadecimal name
 * found there goes through the parser. Both lookups end in a fixed default.
 */
#include "rdp/session_params.hpp"

#include <cstdlib>
#include <utility>

#include "lib/text.hpp"

namespace sk {

uint32_t parse_keyboard_layout_name(std::string_view name) {
  while (!name.empty() && name.back() == '\0') name.remove_suffix(1);
  if (!name.empty() && name.front() == '+') name.remove_prefix(1);
  if (name.empty()) return 0;
  uint64_t v = 0;
  for (char c : name) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return 0;
    v = v * 16 + uint64_t(d);
    // Checked after each digit, so the 64-bit value cannot overflow however long the name is.
    // "0000040C" gives 0x40C, or 1036.
    if (v > 0xFFFFFFFFull) return 0;
  }
  return uint32_t(v);
}

// This platform has no Windows layout name; the locale's language and region stand in for it.
static std::string system_keyboard_layout_name() {
  static const std::pair<const char*, const char*> kLocales[] = {
      {"pt_BR", "00000416"}, {"pt_PT", "00000816"}, {"en_US", "00000409"}, {"en_GB", "00000809"},
      {"de_DE", "00000407"}, {"de_CH", "00000807"}, {"fr_FR", "0000040C"}, {"fr_CA", "00001009"},
      {"es_ES", "0000040A"}, {"es_MX", "0000080A"}, {"it_IT", "00000410"}, {"nl_NL", "00000413"},
      {"sv_SE", "0000041D"}, {"nb_NO", "00000414"}, {"da_DK", "00000406"}, {"fi_FI", "0000040B"},
      {"pl_PL", "00000415"}, {"ru_RU", "00000419"}, {"ja_JP", "00000411"}, {"cs_CZ", "00000405"},
  };
  std::string lang;
  for (const char* var : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* v = std::getenv(var);
    // A variable that is set but empty counts as unset, and the next one is tried.
    if (v && *v) {
      lang = v;
      break;
    }
  }
  // Matches by prefix, so "pt_BR.UTF-8" finds "pt_BR".
  for (const auto& [loc, name] : kLocales)
    if (lang.rfind(loc, 0) == 0) return name;
  return "00000409";
}

uint32_t system_keyboard_layout() { return parse_keyboard_layout_name(system_keyboard_layout_name()); }

std::string rdp_client_name() {
  for (const char* var : {"COMPUTERNAME", "HOSTNAME"}) {
    const char* v = std::getenv(var);
    if (v && is_valid_utf8(v)) return v;
  }
  return "Skarvel";
}

}  // namespace sk
