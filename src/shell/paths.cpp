/*
 * Finds the user's folders by trying the environment or GLib first, then a fixed place under the
 * home folder. An empty path from absolute_env means there is no usable value and sends the caller
 * to the next source. Nothing is created here, so a returned folder may not exist yet.
 */
#include "shell/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include <glib.h>

namespace sk {

namespace {

std::filesystem::path absolute_env(const char* name) {
  const char* v = std::getenv(name);
  // A variable set to nothing counts as unset.
  if (!v || !*v) return {};
  std::filesystem::path p(v);
  if (!p.is_absolute()) return {};  // relative values are invalid and ignored
  return p;
}

}  // namespace

Result<std::filesystem::path> user_home() {
  if (auto h = absolute_env("HOME"); !h.empty()) return h;
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  // The call also returns 0 when the account has no entry, which only a null found tells. The
  // strings lie in buf, so the folder is copied into a path before returning.
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir && *found->pw_dir)
    return std::filesystem::path(found->pw_dir);
  return fail(AppError::shell("não foi possível determinar a pasta pessoal do usuário"));
}

Result<std::filesystem::path> user_data_root() {
  if (auto d = absolute_env("XDG_DATA_HOME"); !d.empty()) return d;
  auto home = user_home();
  if (!home) return fail(AppError::shell("não foi possível determinar a pasta de dados do usuário"));
  // For a home of /home/u this gives /home/u/.local/share.
  return *home / ".local" / "share";
}

Result<std::filesystem::path> user_cache_root() {
  if (auto d = absolute_env("XDG_CACHE_HOME"); !d.empty()) return d;
  auto home = user_home();
  if (!home) return fail(AppError::shell("não foi possível determinar a pasta de cache do usuário"));
  return *home / ".cache";
}

Result<std::filesystem::path> user_desktop() {
  const char* d = g_get_user_special_dir(G_USER_DIRECTORY_DESKTOP);
  // GLib owns the string; it is copied here and must not be freed.
  if (d && *d) return std::filesystem::path(d);
  auto home = user_home();
  if (!home) return tl::unexpected(home.error());
  return *home / "Desktop";
}

std::filesystem::path own_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return p;
}

}  // namespace sk
