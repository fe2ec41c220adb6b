// Desktop shortcuts that start this program with --open and a connection id. On this platform the
// shortcut is a freedesktop launcher (a .desktop entry) in the user's desktop folder.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "lib/error.hpp"
#include "lib/json.hpp"
#include "port/shell.hpp"

namespace sk {

inline constexpr std::string_view kShortcutExtension = ".desktop";

// Replaces the characters a file name cannot hold (< > : " / \ | ? * and control characters) by "_".
std::string sanitize_shortcut_name(std::string_view name);
// The sanitised name without surrounding white space and final full stops; "conexao" when empty.
std::string shortcut_display_name(std::string_view name);
// desktop/(base + ext) when free, else desktop/(base + " (n)" + ext) for the first free n from 2.
std::filesystem::path unique_shortcut_path(const std::filesystem::path& desktop, std::string_view base_name,
                                           std::string_view extension = kShortcutExtension);

// One argument of an Exec line, quoted so that the launcher passes it unchanged as one argument.
std::string desktop_exec_argument(std::string_view arg);
// A value of type string of a desktop entry, escaped.
std::string desktop_string_value(std::string_view value);
// The whole launcher file.
std::string desktop_entry_text(const std::filesystem::path& executable, std::string_view connection_id,
                               std::string_view base_name);

// Places the launcher on the desktop and answers {"path": ...}.
Result<Json> create_desktop_shortcut(Shell& shell, std::string_view connection_id, std::string_view name);

}  // namespace sk
