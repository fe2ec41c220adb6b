/*
 * Turns an absolute address into a scheme and a serialized href, or nothing when it cannot be
 * parsed. parse_url trims the text, reads the scheme and takes one of two routes: special schemes
 * are split and rebuilt from encoded pieces, while others have an authority after "//" checked and
 * their text kept. On the special route parse_authority hands the host to parse_special_host for
 * decoding, ASCII mapping and IP address forms, and special_path resolves the path. The helpers
 * share no state; a failure travels up as an empty optional.
 */
#include "web/url.hpp"

#include <arpa/inet.h>
#include <idn2.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

namespace sk {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = lower(c);
  return out;
}
int hex_value(char c) { return is_digit(c) ? c - '0' : lower(c) - 'a' + 10; }

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
}
std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// --- percent-encode sets -----------------------------------------------------------------------
enum class EncodeSet { Fragment, Query, SpecialQuery, Path, Userinfo };

// The sets build on one another: Userinfo contains Path, Path contains Query, and SpecialQuery is
// Query plus the apostrophe. '%' is in none of them, so escapes already in the text are kept
// rather than encoded twice.
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;  // the C0 control set
  switch (set) {
    case EncodeSet::Fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery: return in_set(c, EncodeSet::Query) || c == '\'';
    case EncodeSet::Path: return in_set(c, EncodeSet::Query) || c == '?' || c == '`' || c == '{' || c == '}';
    case EncodeSet::Userinfo:
      return in_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' ||
             c == '\\' || c == ']' || c == '^' || c == '|';
  }
  return false;
}

// Works byte by byte, so a character outside ASCII becomes one escape per UTF-8 byte: "é" turns
// into %C3%A9. Appends to what out already holds.
void append_encoded(std::string& out, std::string_view s, EncodeSet set) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) out += fmt::format("%{:02X}", c);
    else out += ch;
  }
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the text; a '%' without two hex digits after it is copied as it
    // stands. "%41%4" decodes to "A%4".
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out += char(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// --- hosts ---------------------------------------------------------------------------------------
bool forbidden_host_char(unsigned char c) {
  return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' || c == ':' ||
         c == '<' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
}
bool forbidden_domain_char(unsigned char c) { return forbidden_host_char(c) || c < 0x20 || c == '%' || c == 0x7F; }

// An IPv4 number part ("0x1F", "017", "12"); nothing when it is not one.
std::optional<uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  uint64_t v = 0;
  for (char c : s) {
    int d;
    if (radix == 16 && is_hex(c)) d = hex_value(c);
    else if (radix == 10 && is_digit(c)) d = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7') d = c - '0';
    else return std::nullopt;
    // v is at most about 2^40 before this step, so multiplying by 16 and adding a digit cannot
    // overflow 64 bits however long the text is.
    v = v * uint64_t(radix) + uint64_t(d);
    if (v > 0xFFFFFFFFull * 256) v = 0xFFFFFFFFull * 256;  // past every valid value: stays too big
  }
  return v;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  // The loop runs one step past the end to close the last part, so the result has at least one
  // element, and an empty text gives one empty part. Callers rely on that when they use back().
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '.') {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

bool ends_in_a_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  uint64_t ipv4 = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (ipv4 >> 24) & 0xFF, (ipv4 >> 16) & 0xFF, (ipv4 >> 8) & 0xFF, ipv4 & 0xFF);
}

// "[...]": the address in its canonical text (lower-case hex, the first longest run of two or more
// zero pieces written as "::", no embedded IPv4 form).
std::optional<std::string> parse_ipv6(std::string_view inside) {
  std::string text(inside);
  std::array<unsigned char, 16> raw{};
  if (text.find('%') != std::string::npos || ::inet_pton(AF_INET6, text.c_str(), raw.data()) != 1)
    return std::nullopt;
  std::array<unsigned, 8> pieces{};
  for (size_t i = 0; i < 8; ++i) pieces[i] = unsigned(raw[2 * i]) << 8 | raw[2 * i + 1];
  // Starting the best length at 1, together with the strict comparison below, keeps a single zero
  // piece from being shortened and lets the first of two equally long runs win.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (pieces[size_t(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[size_t(j)] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      // The piece before the run has already written its own ":", so one more completes the "::";
      // a run at the start has to write both. 1:0:0:2:0:0:0:3 has its longest run at index 4 and
      // becomes [1:0:0:2::3].
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    out += fmt::format("{:x}", pieces[size_t(i)]);
    if (i != 7) out += ":";
  }
  return out + "]";
}

std::optional<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = true;
  for (char c : domain)
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
  std::string low = lower(domain);
  bool punycode = false;
  for (auto label : split_dots(low))
    if (label.substr(0, 4) == "xn--") punycode = true;
  // Plain ASCII names skip libidn2 and are merely lower-cased; names with an "xn--" label go
  // through it even when ASCII, so that their punycode is checked.
  if (ascii && !punycode) return low;
  char* out = nullptr;
  int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(domain.c_str()), reinterpret_cast<uint8_t**>(&out),
                          IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  if (rc != IDN2_OK || !out) return std::nullopt;
  std::string result(out);
  idn2_free(out);
  if (result.empty()) return std::nullopt;
  return result;
}

// The host of a special URL, serialized.
std::optional<std::string> parse_special_host(std::string_view input) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  // The order matters: escapes are decoded before the ASCII mapping, and forbidden characters are
  // looked for after it, so that one produced by either step is still noticed. "a%2Fb" decodes to
  // "a/b" and is refused.
  std::string domain = percent_decode(input);
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;
  for (char c : *ascii)
    if (forbidden_domain_char(static_cast<unsigned char>(c))) return std::nullopt;
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// The host of another scheme: only checked.
bool opaque_host_ok(std::string_view input) {
  if (!input.empty() && input.front() == '[')
    return input.size() >= 2 && input.back() == ']' && parse_ipv6(input.substr(1, input.size() - 2));
  for (char c : input)
    if (forbidden_host_char(static_cast<unsigned char>(c))) return false;
  return true;
}

// --- authority ------------------------------------------------------------------------------------
struct Authority {
  std::string username, password, host;
  std::optional<uint16_t> port;
};

// `text` is everything between the slashes after the scheme and the path.
std::optional<Authority> parse_authority(std::string_view text, std::string_view scheme, bool special) {
  Authority a;
  // The last '@' ends the user information; earlier ones belong to it and get encoded, so
  // "a@b@host" has the user name "a%40b" and the host "host".
  auto at = text.rfind('@');
  std::string_view hostport = text;
  if (at != std::string_view::npos) {
    std::string_view userinfo = text.substr(0, at);
    hostport = text.substr(at + 1);
    if (hostport.empty()) return std::nullopt;
    auto colon = userinfo.find(':');
    append_encoded(a.username, userinfo.substr(0, colon), EncodeSet::Userinfo);
    if (colon != std::string_view::npos) append_encoded(a.password, userinfo.substr(colon + 1), EncodeSet::Userinfo);
  }
  // host, then ":" and the port outside brackets
  size_t colon = std::string_view::npos;
  // Colons inside brackets belong to the IPv6 address: in "[::1]:8080" the port starts after the
  // "]".
  bool in_brackets = false;
  for (size_t i = 0; i < hostport.size(); ++i) {
    if (hostport[i] == '[') in_brackets = true;
    else if (hostport[i] == ']') in_brackets = false;
    else if (hostport[i] == ':' && !in_brackets) {
      colon = i;
      break;
    }
  }
  std::string_view host = hostport.substr(0, colon);
  if (host.empty()) {
    if (special || colon != std::string_view::npos || at != std::string_view::npos) return std::nullopt;
  }
  if (colon != std::string_view::npos) {
    std::string_view port = hostport.substr(colon + 1);
    if (port.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    if (!port.empty()) {
      // Leading zeros are dropped before the length test, so "00080" is 80 and "000" is 0. At most
      // five digits reach strtoul, which therefore cannot overflow.
      size_t digits = port.find_first_not_of('0');
      std::string_view significant = digits == std::string_view::npos ? "0" : port.substr(digits);
      if (significant.size() > 5) return std::nullopt;
      unsigned long v = std::strtoul(std::string(significant).c_str(), nullptr, 10);
      if (v > 65535) return std::nullopt;
      // A port equal to the scheme's default is left unset, so 443 disappears from an https
      // address. Schemes without a default compare unequal and keep their port.
      if (default_port(scheme) != uint16_t(v)) a.port = uint16_t(v);
    }
  }
  if (special) {
    auto h = parse_special_host(host);
    if (!h) return std::nullopt;
    a.host = *h;
  } else {
    if (!opaque_host_ok(host)) return std::nullopt;
    a.host = std::string(host);
  }
  return a;
}

bool single_dot(std::string_view s) { return s == "." || lower(s) == "%2e"; }
bool double_dot(std::string_view s) {
  std::string l = lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// The path of a special URL (after the authority, before "?" or "#"), serialized.
std::string special_path(std::string_view text) {
  if (!text.empty() && (text.front() == '/' || text.front() == '\\')) text.remove_prefix(1);
  std::vector<std::string> segments;
  std::string buffer;
  // The extra step at the end closes the last segment, so an empty path still yields one empty
  // segment and serializes as "/".
  for (size_t i = 0; i <= text.size(); ++i) {
    bool end = i == text.size();
    if (!end && text[i] != '/' && text[i] != '\\') {
      append_encoded(buffer, text.substr(i, 1), EncodeSet::Path);
      continue;
    }
    // A dot segment at the end leaves an empty one behind to keep the trailing slash: "/a/b/.."
    // becomes "/a/". Going up from the root has no effect.
    if (double_dot(buffer)) {
      if (!segments.empty()) segments.pop_back();
      if (end) segments.emplace_back();
    } else if (single_dot(buffer)) {
      if (end) segments.emplace_back();
    } else {
      segments.push_back(buffer);
    }
    buffer.clear();
  }
  std::string out;
  for (auto& s : segments) out += "/" + s;
  return out;
}

}  // namespace

std::optional<ParsedUrl> parse_url(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go, and so do tabs and newlines anywhere.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  // The views cut below point into this string, so it must stay unchanged until the href has been
  // built.
  std::string input;
  for (char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') input += c;

  // scheme
  if (input.empty() || !is_alpha(input[0])) return std::nullopt;
  size_t i = 1;
  while (i < input.size() && (is_alpha(input[i]) || is_digit(input[i]) || input[i] == '+' || input[i] == '-' ||
                              input[i] == '.'))
    ++i;
  if (i >= input.size() || input[i] != ':') return std::nullopt;
  ParsedUrl url;
  url.scheme = lower(std::string_view(input).substr(0, i));
  std::string_view rest = std::string_view(input).substr(i + 1);

  bool special = is_special(url.scheme);
  if (!special) {
    // file and the other schemes: only an authority after "//" is checked.
    if (rest.substr(0, 2) == "//" || (url.scheme == "file" && rest.substr(0, 2) == "\\\\")) {
      rest.remove_prefix(2);
      size_t end = rest.find_first_of(url.scheme == "file" ? "/\\?#" : "/?#");
      std::string_view authority = rest.substr(0, end);
      if (url.scheme == "file") {
        // Accepted as they are: an empty host, localhost, and a drive such as "C:" or "C|";
        // anything else must parse as a host.
        if (!authority.empty() && lower(authority) != "localhost" &&
            !(authority.size() == 2 && is_alpha(authority[0]) && (authority[1] == ':' || authority[1] == '|')) &&
            !parse_special_host(authority))
          return std::nullopt;
      } else if (!parse_authority(authority, url.scheme, false)) {
        return std::nullopt;
      }
    }
    // The text is kept as typed apart from the trimming above, so "MailTo:x" has the scheme
    // "mailto" but the href "MailTo:x".
    url.href = input;
    return url;
  }

  // special: any slashes and backslashes, then the authority up to the path, query or fragment
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  size_t end = rest.find_first_of("/\\?#");
  auto authority = parse_authority(rest.substr(0, end), url.scheme, true);
  if (!authority) return std::nullopt;
  // substr(npos) would throw, so an address that ends with its authority gets an empty rest.
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);

  std::string_view fragment, query;
  bool has_fragment = false, has_query = false;
  // The fragment is cut off before the query is looked for, since a '?' after '#' belongs to the
  // fragment: "/p#a?b" has no query.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    has_fragment = true;
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    has_query = true;
    rest = rest.substr(0, q);
  }

  std::string& out = url.href;
  out = url.scheme + "://";
  if (!authority->username.empty() || !authority->password.empty()) {
    out += authority->username;
    if (!authority->password.empty()) out += ":" + authority->password;
    out += "@";
  }
  out += authority->host;
  if (authority->port) out += fmt::format(":{}", *authority->port);
  out += special_path(rest);
  // The flag decides, not the text: an address ending in a bare "?" keeps it. The same holds for
  // "#".
  if (has_query) {
    out += "?";
    append_encoded(out, query, EncodeSet::SpecialQuery);
  }
  if (has_fragment) {
    out += "#";
    append_encoded(out, fragment, EncodeSet::Fragment);
  }
  return url;
}

}  // namespace sk
