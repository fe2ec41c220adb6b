/*
 * Brings the process up. setup makes the data directory, points the crash log into it, opens the
 * trust store and only then registers the shared state, so a failed step leaves no state
 * registered. The configuration is built separately, on a thread with its own stack size. The
 * arguments of a later start go through the same --open scan as any other list.
 */
#include "app/startup.hpp"

#include <pthread.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "lib/fatal.hpp"
#include "lib/files.hpp"
#include "state/app_state.hpp"

namespace sk {

std::optional<std::string> find_open_arg(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--open") {
      // A bare --open with nothing or an empty string after it ends the scan; a later --open=x is
      // not looked at.
      if (i + 1 < args.size() && !args[i + 1].empty()) return args[i + 1];
      return std::nullopt;
    }
    if (a.rfind("--open=", 0) == 0) {
      // The prefix is 7 characters long, so --open=abc gives abc.
      std::string v = a.substr(7);
      if (v.empty()) return std::nullopt;
      return v;
    }
  }
  return std::nullopt;
}

void on_second_instance(Shell& shell, const std::vector<std::string>& args, const std::string& cwd) {
  (void)cwd;  // received and not used
  if (shell.main_window_exists()) shell.present_main_window();
  if (auto id = find_open_arg(args)) shell.emit("app://open-connection", Json(*id));
}

std::string setup_failure_text(const AppError& e) {
  return "Failed to setup app: error encountered during setup hook: " + e.display();
}

std::string shell_failure_text(std::string_view description) {
  return "falha ao iniciar o Skarvel: " + std::string(description);
}

void install_crash_log(const std::filesystem::path& log_path) {
  static std::once_flag once;
  static FatalHook before;
  // Only the first call saves the standing hook; saving on each call would pass a failure from one
  // crash hook to the previous one.
  std::call_once(once, [] { before = set_fatal_hook(nullptr); });
  set_fatal_hook(make_crash_hook(log_path, before));
}

Status setup(Shell& shell) {
  SK_TRY(dir, shell.app_data_dir());
  std::error_code ec;
  // A directory that already exists leaves ec clear, so it does not stop the start.
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(AppError::msg(AppError::io(ec).inner()));  // the system's own text
  ::chmod(dir.c_str(), 0700);
  set_private_dir(dir);
  install_crash_log(dir / "crash.log");

  auto state = std::make_shared<AppState>();
  state->data_dir = dir;
  state->vault.path = dir / kVaultFileName;
  SK_TRY_VOID(state->trust_store.open(dir / "known_hosts.json"));
  register_app_state(std::move(state));
  return {};
}

namespace {
struct ConfigJob {
  AppConfig (*build)();
  std::optional<AppConfig> config;
};

void* build_config(void* p) {
  auto* job = static_cast<ConfigJob*>(p);
  // A build that fails leaves config empty, which the waiting thread checks after the join.
  run_guarded([job] { job->config = job->build(); });
  return nullptr;
}
}  // namespace

AppConfig build_config_on_thread(AppConfig (*build)()) {
  // The new thread works on this local through a pointer, so the join must come before any return.
  ConfigJob job{build, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kConfigThreadStack);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, &build_config, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal_exit("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  if (!job.config) {
    std::fputs("falha ao iniciar o Skarvel: não foi possível montar a configuração do aplicativo\n", stderr);
    std::fflush(stderr);
    std::_Exit(101);
  }
  return std::move(*job.config);
}

}  // namespace sk
