/*
 * Answers where the folders are from one of two sources settled at construction: the lookups of
 * paths.hpp, or the fixed folders, which never fall back to the environment.
 */
#include "shell/xdg_shell.hpp"

#include "shell/paths.hpp"

namespace sk {

XdgShell::XdgShell(std::string app_identifier, std::vector<std::string> args, std::optional<FixedFolders> fixed)
    : app_identifier_(std::move(app_identifier)), args_(std::move(args)), fixed_(std::move(fixed)) {}

Result<std::filesystem::path> XdgShell::app_data_dir() {
  if (!fixed_) {
    SK_TRY(root, user_data_root());
    return root / app_identifier_;
  }
  // Without this check an empty root would give the bare identifier, a relative path, as the data
  // folder.
  if (fixed_->data_root.empty()) return fail(AppError::shell("unknown path"));
  return fixed_->data_root / app_identifier_;
}

Result<std::filesystem::path> XdgShell::home_dir() {
  if (!fixed_) return user_home();
  return fixed_->home;
}

Result<std::filesystem::path> XdgShell::desktop_dir() {
  if (!fixed_) return user_desktop();
  // The user's desktop setting is not consulted: a home of /tmp/h gives /tmp/h/Desktop.
  return fixed_->home / "Desktop";
}

std::filesystem::path XdgShell::executable_path() {
  if (!fixed_) return own_executable();
  return fixed_->executable;
}

}  // namespace sk
