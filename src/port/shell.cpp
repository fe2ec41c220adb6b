#include "port/shell.hpp"

#include <atomic>

#include "lib/fatal.hpp"

namespace sk {

void PageChannel::send_composed(size_t size, const std::function<void(std::string&)>& compose) {
  std::string text;
  text.reserve(size);
  compose(text);
  send(Json::parse(text));
}

static std::atomic<Shell*> g_shell{nullptr};
// Calls under way through with_shell(). Counted before the shell is read, so a shell unset after
// that read is waited for.
static std::atomic<uint64_t> g_users{0};

Shell& shell() {
  Shell* s = g_shell.load();
  if (!s) fatal("no desktop shell is running");
  return *s;
}
void set_shell(Shell* s) { g_shell.store(s); }
bool has_shell() { return g_shell.load() != nullptr; }

void unset_shell(Shell* s) {
  if (!g_shell.compare_exchange_strong(s, nullptr)) return;
  for (uint64_t n = g_users.load(); n != 0; n = g_users.load()) g_users.wait(n);
}

namespace shell_access {

Shell* enter() {
  g_users.fetch_add(1);
  Shell* s = g_shell.load();
  if (!s) leave();
  return s;
}

void leave() {
  if (g_users.fetch_sub(1) == 1) g_users.notify_all();
}

}  // namespace shell_access

}  // namespace sk
