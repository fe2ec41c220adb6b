// Commands of the embedded web pages. All five run as tasks on the runtime, never on the interface
// thread; the shell hands their view operations to that thread in the order asked.
#include "web/commands.hpp"
#include "web/view_args.hpp"
#include "web/views.hpp"

namespace sk {

namespace {

// Gathers the four arguments into one WebOpenArgs and awaits web_open; the other commands here
// call their view operation without awaiting it.
Task<CmdResult> web_open_cmd(std::shared_ptr<Invocation> inv) {
  WebOpenArgs args;
  SK_CO_ARG(id, inv->arg("id", json::read_string));
  SK_CO_ARG(url, inv->arg("url", json::read_string));
  SK_CO_ARG(bounds, inv->arg("bounds", read_bounds));
  SK_CO_ARG(insecure, inv->arg("ignoreCertErrors", json::read_bool));
  args.id = std::move(id);
  args.url = std::move(url);
  args.bounds = bounds;
  args.ignore_cert_errors = insecure;
  auto opened = co_await web_open(shell(), std::move(args));
  co_return to_cmd(std::move(opened));
}

Task<CmdResult> web_bounds_cmd(std::shared_ptr<Invocation> inv) {
  SK_CO_ARG(id, inv->arg("id", json::read_string));
  SK_CO_ARG(bounds, inv->arg("bounds", read_bounds));
  SK_CO_ARG(visible, inv->arg("visible", json::read_bool));
  co_return to_cmd(web_bounds(shell(), id, bounds, visible));
}

Task<CmdResult> web_navigate_cmd(std::shared_ptr<Invocation> inv) {
  SK_CO_ARG(id, inv->arg("id", json::read_string));
  SK_CO_ARG(url, inv->arg("url", json::read_string));
  co_return to_cmd(web_navigate(shell(), id, url));
}

// `action` is not checked here: any string read is handed to web_history, whose result becomes the
// answer.
Task<CmdResult> web_history_cmd(std::shared_ptr<Invocation> inv) {
  SK_CO_ARG(id, inv->arg("id", json::read_string));
  SK_CO_ARG(action, inv->arg("action", json::read_string));
  co_return to_cmd(web_history(shell(), id, action));
}

Task<CmdResult> web_close_cmd(std::shared_ptr<Invocation> inv) {
  SK_CO_ARG(id, inv->arg("id", json::read_string));
  // No outcome is taken from web_close; the answer is null once it returns.
  web_close(shell(), id);
  co_return Json(nullptr);
}

// Finds the view's id in raw arguments without failing: {"id":"a"} gives "a", while {"id":7}, {}
// and an array give an empty string.
std::string view_id_arg(const Json& args) {
  if (!args.is_object()) return {};
  auto it = args.find("id");
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}
// The reverse of view_id_arg: "a" becomes {"id":"a"}, the shape web_close_cmd reads.
Json view_id_args(const std::string& id) { return Json{{"id", id}}; }

// An embedded page is a session of the page that opened it, which web_close ends.
CommandTraits view_traits(SessionNaming::Role role) {
  CommandTraits t = waits_on(CallWait::Quick);
  // Both roles use "web" and the same id reader, so opening and closing with id "a" name the same
  // session. Only the closing role carries view_id_args; the opening one gets null there.
  t.session = SessionNaming{"web", role, view_id_arg, AppError::shell(kWebViewClosedWhileMade).display(),
                            role == SessionNaming::Role::Closes ? view_id_args : nullptr};
  return t;
}

}  // namespace

// Only web_open and web_close carry a session; the other three have just the Quick wait, which
// view_traits starts from too.
void register_web_commands(Dispatcher& d) {
  d.add_task("web_open", web_open_cmd, view_traits(SessionNaming::Role::Opens));
  d.add_task("web_bounds", web_bounds_cmd, waits_on(CallWait::Quick));
  d.add_task("web_navigate", web_navigate_cmd, waits_on(CallWait::Quick));
  d.add_task("web_history", web_history_cmd, waits_on(CallWait::Quick));
  d.add_task("web_close", web_close_cmd, view_traits(SessionNaming::Role::Closes));
}

}  // namespace sk
