/*
 * Answers two calls at once: facts fixed when the program was built, and the connection id from
 * the command line, which goes to the first caller while later ones get null.
 */
#include <atomic>

#include "app/commands.hpp"
#include "app/startup.hpp"

namespace sk {

namespace {
// Set by the first startup_open_connection call even if it finds no id; exchange tests and sets in
// one step.
std::atomic<bool> startup_open_consumed{false};

constexpr const char* build_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "x86";
#else
  return "unknown";
#endif
}
}  // namespace

static Json app_info_json() {
  Json j = Json::object();
  j["version"] = SKARVEL_VERSION;
  j["buildDate"] = SKARVEL_BUILD_DATE;
  j["os"] = "linux";
  j["arch"] = build_arch();
  return j;
}

void register_app_commands(Dispatcher& d) {
  d.add_now("app_info", [](Invocation&) -> CmdResult { return app_info_json(); });
  d.add_now("startup_open_connection", [](Invocation&) -> CmdResult {
    if (startup_open_consumed.exchange(true)) return Json(nullptr);
    auto id = find_open_arg(shell().process_args());
    if (!id) return Json(nullptr);
    return Json(*id);
  });
}

}  // namespace sk
