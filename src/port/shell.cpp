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

Shell& shell() {
  Shell* s = g_shell.load();
  if (!s) fatal("no desktop shell is running");
  return *s;
}
void set_shell(Shell* s) { g_shell.store(s); }
bool has_shell() { return g_shell.load() != nullptr; }
void unset_shell(Shell* s) { g_shell.compare_exchange_strong(s, nullptr); }

}  // namespace sk
