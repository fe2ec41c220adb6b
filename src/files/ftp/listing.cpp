/*
 * Turns the raw bytes of an FTP directory listing into remote entries. The bytes are first cut
 * into line views, then each line goes to the MLSD parser or to the LIST one, which picks the DOS
 * or Unix form by the first character. A parser gives either an item or nothing, so one unreadable
 * line costs only its own entry. Names are then checked before a path is built from them. No state
 * is kept between lines, and the views must not outlive the listing's bytes.
 */
#include "files/ftp/listing.hpp"

#include <cctype>
#include <chrono>
#include <ctime>

#include "files/remote_path.hpp"
#include "lib/error.hpp"

namespace sk {

namespace {

// Keeps where the token ended as well as its text, so that a parser can take the rest of the line
// as the name, inner spaces included.
struct Token {
  std::string_view text;
  size_t end = 0;  // position after the token in the line
};

// Stops after `max_tokens`, leaving the rest of the line unsplit; runs of spaces count as one
// separator.
std::vector<Token> tokens_of(std::string_view line, size_t max_tokens) {
  std::vector<Token> out;
  size_t i = 0;
  while (i < line.size() && out.size() < max_tokens) {
    while (i < line.size() && line[i] == ' ') ++i;
    if (i >= line.size()) break;
    size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    out.push_back(Token{line.substr(start, i - start), i});
  }
  return out;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// Signs, spaces and empty text give nothing. Nineteen digits are the most accepted:
// 9999999999999999999 still fits in 64 bits, while twenty digits might not.
std::optional<uint64_t> number(std::string_view s) {
  if (!all_digits(s) || s.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) v = v * 10 + uint64_t(c - '0');
  return v;
}

// Gives 1 to 12 in any letter case ("Jan" and "JAN" give 1), and 0 for anything else, which
// callers read as "not a month".
int month_of(std::string_view s) {
  static const char* names[] = {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
  if (s.size() != 3) return 0;
  for (int m = 0; m < 12; ++m) {
    bool eq = true;
    for (int k = 0; k < 3; ++k)
      if (std::tolower(static_cast<unsigned char>(s[size_t(k)])) != names[m][k]) eq = false;
    if (eq) return m + 1;
  }
  return 0;
}

// Reads the fields as UTC whatever the machine's time zone, as timegm does. Second 60 is let
// through for leap seconds and carries into the next minute.
std::optional<int64_t> utc_seconds(int year, int month, int day, int hour, int minute, int second) {
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return int64_t(::timegm(&tm));
}

int year_of(int64_t unix) {
  std::time_t t = std::time_t(unix);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return tm.tm_year + 1900;
}

// "HH:MM" into hour and minute.
bool clock_time(std::string_view s, int& h, int& m) {
  if (s.size() < 4 || s.size() > 5) return false;
  size_t colon = s.find(':');
  // Exactly two digits must follow the colon: in "9:05" it is at 1 and 1 + 3 is the length, 4. One
  // or two digits may stand before it.
  if (colon == std::string_view::npos || colon == 0 || colon + 3 != s.size()) return false;
  auto hh = number(s.substr(0, colon)), mm = number(s.substr(colon + 1));
  if (!hh || !mm) return false;
  h = int(*hh);
  m = int(*mm);
  return h < 24 && m < 60;
}

bool is_type_char(char c) { return std::string_view("-dlbcps").find(c) != std::string_view::npos; }

std::optional<ListedItem> parse_unix(std::string_view line, int64_t now) {
  auto toks = tokens_of(line, 9);
  if (toks.size() < 6) return std::nullopt;
  std::string_view perms = toks[0].text;
  // Longer than ten is accepted, since servers may add a mark such as "+" after the permissions.
  if (perms.size() < 10 || !is_type_char(perms[0])) return std::nullopt;
  // The date: a month name after a size, then the day and a time or a year.
  for (size_t m = 2; m + 2 < toks.size(); ++m) {
    int month = month_of(toks[m].text);
    // The month is searched for because the number of columns before it varies. An owner may be
    // called "jan": in "drwxr-xr-x 2 jan users 4096 Mar 3 2021 docs" the first match fails, as
    // "users" is not a day, and the search goes on to "Mar".
    if (!month) continue;
    auto size = number(toks[m - 1].text);
    auto day = number(toks[m + 1].text);
    if (!size || !day) continue;
    std::string_view when = toks[m + 2].text;
    int hour = 0, minute = 0;
    std::optional<int64_t> modified;
    if (clock_time(when, hour, minute)) {
      // The current year is tried first, with a day of slack for clocks and time zones that
      // differ. With now at noon on 10 January 2024, "Jan 11 09:00" stays in 2024 and "Dec 30
      // 09:00" becomes 2023.
      int year = year_of(now);
      modified = utc_seconds(year, month, int(*day), hour, minute, 0);
      // A date without a year is within the last months: one in the future is last year's.
      if (modified && *modified > now + 86400) modified = utc_seconds(year - 1, month, int(*day), hour, minute, 0);
    } else if (auto year = number(when); year && when.size() == 4) {
      modified = utc_seconds(int(*year), month, int(*day), 0, 0, 0);
    } else {
      continue;
    }
    // Only one space is skipped after the date, so further leading spaces stay part of the name.
    size_t name_start = toks[m + 2].end + 1;
    if (name_start >= line.size()) return std::nullopt;
    ListedItem item;
    item.name = std::string(line.substr(name_start));
    item.size = *size;
    item.modified = modified;
    switch (perms[0]) {
      case 'd': item.kind = ListedItem::Kind::Dir; break;
      case 'l': {
        item.kind = ListedItem::Kind::Symlink;
        // Only a link's line carries its target: a file may be named "a -> b".
        size_t arrow = item.name.find(" -> ");
        if (arrow != std::string::npos) item.name.resize(arrow);
        break;
      }
      default: item.kind = ListedItem::Kind::File; break;
    }
    if (item.name.empty()) return std::nullopt;
    return item;
  }
  return std::nullopt;
}

// "01-16-02  11:14AM  <DIR>  name" or "01-16-2002  11:14AM  1234 name".
std::optional<ListedItem> parse_dos(std::string_view line) {
  auto toks = tokens_of(line, 3);
  if (toks.size() < 3) return std::nullopt;
  std::string_view date = toks[0].text, time = toks[1].text, what = toks[2].text;
  // The length is settled first, so that the fixed positions read below exist.
  if (date.size() != 8 && date.size() != 10) return std::nullopt;
  if (date[2] != '-' || date[5] != '-') return std::nullopt;
  auto mon = number(date.substr(0, 2)), day = number(date.substr(3, 2)), yr = number(date.substr(6));
  if (!mon || !day || !yr) return std::nullopt;
  int year = int(*yr);
  // Two-digit years turn at 70: 69 gives 2069 and 70 gives 1970.
  if (date.size() == 8) year += year < 70 ? 2000 : 1900;
  int hour = 0, minute = 0;
  std::string_view clock = time;
  bool pm = false, am = false;
  if (clock.size() > 2) {
    std::string_view suffix = clock.substr(clock.size() - 2);
    if (suffix == "PM" || suffix == "pm") pm = true;
    if (suffix == "AM" || suffix == "am") am = true;
    if (am || pm) clock.remove_suffix(2);
  }
  if (!clock_time(clock, hour, minute)) return std::nullopt;
  // With a suffix the hour must be 1 to 12, and 12 counts as 0 before the afternoon's 12 is added:
  // 12:05AM gives 0:05, 12:05PM gives 12:05 and 01:05PM gives 13:05. Without one, the 24-hour
  // clock stands.
  if (am || pm) {
    if (hour < 1 || hour > 12) return std::nullopt;
    hour = hour % 12 + (pm ? 12 : 0);
  }
  ListedItem item;
  if (what == "<DIR>") {
    item.kind = ListedItem::Kind::Dir;
  } else if (auto size = number(what)) {
    item.size = *size;
  } else {
    return std::nullopt;
  }
  size_t name_start = toks[2].end;
  while (name_start < line.size() && line[name_start] == ' ') ++name_start;
  if (name_start >= line.size()) return std::nullopt;
  item.name = std::string(line.substr(name_start));
  // A date out of range leaves the time unset but keeps the item.
  item.modified = utc_seconds(year, int(*mon), int(*day), hour, minute, 0);
  return item;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "YYYYMMDDHHMMSS[.sss]" (UTC); the fraction is dropped.
std::optional<int64_t> mlsx_time(std::string_view v) {
  if (v.size() < 14) return std::nullopt;
  auto part = [&](size_t pos, size_t len) { return number(v.substr(pos, len)); };
  auto y = part(0, 4), mo = part(4, 2), d = part(6, 2), h = part(8, 2), mi = part(10, 2), s = part(12, 2);
  if (!y || !mo || !d || !h || !mi || !s) return std::nullopt;
  if (v.size() > 14 && v[14] != '.') return std::nullopt;
  return utc_seconds(int(*y), int(*mo), int(*d), int(*h), int(*mi), int(*s));
}

}  // namespace

std::optional<ListedItem> parse_list_line(std::string_view line, int64_t now) {
  if (line.empty()) return std::nullopt;
  if (std::isdigit(static_cast<unsigned char>(line[0]))) return parse_dos(line);
  return parse_unix(line, now);
}

std::optional<ListedItem> parse_mlsx_line(std::string_view line) {
  size_t space = line.find(' ');
  if (space == std::string_view::npos || space + 1 >= line.size()) return std::nullopt;
  std::string_view facts = line.substr(0, space);
  ListedItem item;
  item.name = std::string(line.substr(space + 1));
  std::string type;
  while (!facts.empty()) {
    size_t semi = facts.find(';');
    std::string_view fact = facts.substr(0, semi);
    facts = semi == std::string_view::npos ? std::string_view() : facts.substr(semi + 1);
    // The first "=" divides key from value, so "type=OS.unix=slink:/x" keeps "OS.unix=slink:/x"
    // whole as its value.
    size_t eq = fact.find('=');
    if (eq == std::string_view::npos) {
      // Empty facts, as between two semicolons, are harmless; other text without "=" means this is
      // not a facts line.
      if (fact.empty()) continue;
      return std::nullopt;
    }
    std::string key = lower_ascii(fact.substr(0, eq));
    std::string_view value = fact.substr(eq + 1);
    if (key == "type") {
      type = lower_ascii(value);
    } else if (key == "size") {
      auto n = number(value);
      // An unreadable size rejects the line, whereas an unreadable time only leaves `modified`
      // unset.
      if (!n) return std::nullopt;
      item.size = *n;
    } else if (key == "modify") {
      item.modified = mlsx_time(value);
    }
  }
  if (type == "cdir" || type == "pdir") return std::nullopt;
  // Links are matched by prefix because the target may follow, as in "OS.unix=slink:/x". A missing
  // or other type counts as a file.
  if (type == "dir") item.kind = ListedItem::Kind::Dir;
  else if (type.rfind("os.unix=slink", 0) == 0 || type.rfind("os.unix=symlink", 0) == 0) item.kind = ListedItem::Kind::Symlink;
  else item.kind = ListedItem::Kind::File;
  return item;
}

bool usable_item_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The length is given explicitly because the set contains a NUL, which would otherwise end it
  // after "/".
  return name.find_first_of(std::string_view("/\0\r\n", 4)) == std::string_view::npos;
}

std::optional<std::string> unix_permissions(std::string_view line) {
  // Ten Unicode scalar values; the allowed characters are all ASCII, so ten bytes decide.
  if (line.size() < 10) return std::nullopt;
  if (!is_type_char(line[0])) return std::nullopt;
  for (size_t i = 1; i < 10; ++i)
    if (std::string_view("rwxsStT-").find(line[i]) == std::string_view::npos) return std::nullopt;
  return std::string(line.substr(0, 10));
}

std::vector<RemoteEntry> ftp_entries_from_lines(const std::vector<std::string_view>& lines, bool from_mlsd,
                                                const std::string& folder) {
  // Read once, so that all lines of a listing are dated against the same moment.
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  std::vector<RemoteEntry> out;
  out.reserve(lines.size());
  for (std::string_view line : lines) {
    auto item = from_mlsd ? parse_mlsx_line(line) : parse_list_line(line, now);
    if (!item || !usable_item_name(item->name)) continue;
    RemoteEntry e;
    e.name = utf8_lossy(item->name);
    e.path = join_remote_path(folder, e.name);
    e.kind = item->kind == ListedItem::Kind::Dir ? "dir" : item->kind == ListedItem::Kind::Symlink ? "symlink" : "file";
    e.is_dir = item->kind == ListedItem::Kind::Dir;
    e.size = item->size;
    // The entry's time is unsigned: a negative one would turn into a huge value, so times before
    // second 1 are left unset.
    if (item->modified && *item->modified >= 1) e.modified = uint64_t(*item->modified);
    e.permissions = unix_permissions(line);
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<std::string_view> split_listing_lines(std::string_view bytes) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < bytes.size()) {
    size_t nl = bytes.find('\n', start);
    size_t end = nl == std::string_view::npos ? bytes.size() : nl;
    // Drops one CR before the LF; blank lines add nothing. "a\r\n\r\nb" gives "a" and "b", the
    // last line needing no LF.
    size_t stop = end > start && bytes[end - 1] == '\r' ? end - 1 : end;
    if (stop > start) lines.push_back(bytes.substr(start, stop - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

}  // namespace sk
