// The lines of FTP listings: LIST in the Unix long form and in the DOS form, and MLSD facts
// (RFC 3659), turned into the file pane's entries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/remote_entry.hpp"

namespace sk {

struct ListedItem {
  enum class Kind { File, Dir, Symlink };
  std::string name;
  Kind kind = Kind::File;
  uint64_t size = 0;
  std::optional<int64_t> modified;  // Unix seconds
};

// A LIST line, Unix long form or DOS form; nothing for a line of neither form (a "total" line).
// `now` (Unix seconds) places the Unix form's dates that carry a time instead of a year.
std::optional<ListedItem> parse_list_line(std::string_view line, int64_t now);
// An MLSD line; nothing for the folder itself and its parent (type cdir, pdir) and unreadable lines.
std::optional<ListedItem> parse_mlsx_line(std::string_view line);

// Whether the server's name can be a folder item here: not empty, not "." or "..", and without "/",
// NUL, CR or LF (no command could name it). A "\" is an ordinary character of a Unix name.
bool usable_item_name(std::string_view name);

// The ten characters of Unix permissions at the start of the line, when they are such.
std::optional<std::string> unix_permissions(std::string_view line);

// One entry per accepted line, in line order; names that are not usable are left out.
std::vector<RemoteEntry> ftp_entries_from_lines(const std::vector<std::string_view>& lines, bool from_mlsd,
                                                const std::string& folder);

// Splits a listing's bytes into lines (LF, with an optional CR before it), which point into the bytes:
// a listing of a million lines is not a million strings besides its bytes.
std::vector<std::string_view> split_listing_lines(std::string_view bytes);

}  // namespace sk
