/*
 * Turns command-line arguments into a request to open a connection and builds the state the app
 * runs on. setup goes from data folder to crash hook to AppState and returns at the first error;
 * the hook goes in before the trust store is loaded, so a fatal error there is already logged. The
 * state is registered last, so a set-up that returns an error registers none.
 */
#include "lib/app.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <mutex>

#include "hostkey/known_hosts.hpp"
#include "lib/fatal.hpp"
#include "lib/files.hpp"
#include "state/app_state.hpp"

namespace sk {

std::optional<std::string> find_open_arg(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--open") {
      // The first --open decides: with no value or an empty one the result is none, even if a
      // later --open=x has one.
      if (i + 1 < args.size() && !args[i + 1].empty()) return args[i + 1];
      return std::nullopt;
    }
    if (a.rfind("--open=", 0) == 0) {
      std::string v = a.substr(7);
      if (v.empty()) return std::nullopt;
      return v;
    }
  }
  return std::nullopt;
}

void on_second_instance(Shell& shell, const std::vector<std::string>& args, const std::string& cwd) {
  (void)cwd;
  if (shell.main_window_exists()) shell.present_main_window();
  if (auto id = find_open_arg(args)) shell.emit("app://open-connection", Json(*id));
}

std::string setup_failure_text(const AppError& e) {
  return "Failed to setup app: error encountered during setup hook: " + e.display();
}

Status setup(Shell& shell) {
  SK_TRY(dir, shell.app_data_dir());
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(AppError::io(ec));
  ::chmod(dir.c_str(), 0700);
  // From here on, files written under dir through lib/files.hpp get mode 0600.
  set_private_dir(dir);

  // Installed once per process; a later set-up (tests) points the same hook at its own folder.
  static std::mutex hook_mutex;
  static std::shared_ptr<FatalHook> crash;
  {
    std::lock_guard lk(hook_mutex);
    // Swapping in nullptr hands back the current hook; until the new one is set, the default hook
    // serves.
    FatalHook previous = set_fatal_hook(nullptr);
    if (crash) previous = *crash;  // keep the hook that stood before the first set-up
    auto hook = std::make_shared<FatalHook>(previous);
    crash = hook;
    set_fatal_hook(make_crash_hook(dir / "crash.log", previous));
  }

  auto state = std::make_shared<AppState>();
  state->data_dir = dir;
  state->vault.unsafe_value().path = dir / "vault.json";
  state->known_hosts_path = dir / "known_hosts.json";
  SK_TRY(hosts, load_known_hosts(state->known_hosts_path));
  state->known_hosts.with([&](KnownHosts& k) { k = std::move(hosts); });
  register_app_state(std::move(state));
  return {};
}

}  // namespace sk
