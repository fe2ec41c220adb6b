// The user's folders as the Linux shells find them (XDG base directories).
#pragma once

#include <filesystem>

#include "lib/error.hpp"

namespace sk {

// $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share.
Result<std::filesystem::path> user_data_root();
// $XDG_CACHE_HOME when it is an absolute path, else $HOME/.cache.
Result<std::filesystem::path> user_cache_root();
// $HOME, else the home folder of the user's account.
Result<std::filesystem::path> user_home();
// The XDG desktop folder (user-dirs.dirs), else $HOME/Desktop.
Result<std::filesystem::path> user_desktop();
// This program's own path (/proc/self/exe), or empty when the system does not say.
std::filesystem::path own_executable();

}  // namespace sk
