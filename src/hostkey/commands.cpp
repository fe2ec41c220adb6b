// The trust-store commands: the user's answer to a prompt, the list of trusted identities, and
// forgetting one. All run on the interface thread.
#include "commands/dispatcher.hpp"
#include "hostkey/known_hosts.hpp"
#include "lib/files.hpp"
#include "state/app_state.hpp"

namespace sk {

namespace {

CmdResult hostkey_respond_cmd(Invocation& inv) {
  SK_ARG(request_id, inv.arg("requestId", json::read_string));
  SK_ARG(accept, inv.arg("accept", json::read_bool));
  std::shared_ptr<HostKeyPrompt> prompt;
  app_state().hostkey_prompts.with([&](HostKeyPrompts& prompts) {
    auto it = prompts.find(request_id);
    if (it == prompts.end()) return;
    prompt = std::move(it->second);
    prompts.erase(it);
    prompt->answer(accept);
  });
  return Json(nullptr);
}

CmdResult known_hosts_list_cmd(Invocation&) {
  Json out = Json::array();
  app_state().known_hosts.with([&](const KnownHosts& hosts) {
    for (const auto& [key, h] : hosts) {
      Json e = Json::object();
      e["key"] = key;
      e["algorithm"] = h.algorithm;
      e["fingerprint"] = h.fingerprint;
      e["addedAt"] = h.added_at;
      out.push_back(std::move(e));
    }
  });
  return out;
}

CmdResult known_hosts_remove_cmd(Invocation& inv) {
  SK_ARG(key, inv.arg("key", json::read_string));
  auto& state = app_state();
  std::optional<std::error_code> write_error;
  state.known_hosts.with([&](KnownHosts& hosts) {
    auto it = hosts.find(key);
    if (it == hosts.end()) return;
    hosts.erase(it);
    auto written = write_file_atomic_private(state.known_hosts_path, serialize_known_hosts(hosts));
    if (!written) write_error = written.error();
  });
  if (write_error) return cmd_fail(AppError::io(*write_error));
  return Json(nullptr);
}

}  // namespace

void register_hostkey_commands(Dispatcher& d) {
  d.add_now("hostkey_respond", hostkey_respond_cmd);
  d.add_now("known_hosts_list", known_hosts_list_cmd);
  d.add_now("known_hosts_remove", known_hosts_remove_cmd);
}

}  // namespace sk
