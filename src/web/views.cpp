/*
 * Carries out the web-view commands on the shell's WebViewHost, finding a view by the label made
 * from its id. web_open checks the address, replaces a view of the same label and waits for the
 * creation callback; the other operations work out the label again on each call, since nothing is
 * stored here. What the page does comes back through the handlers, which send state events under
 * the id or navigate the same view.
 */
#include "web/views.hpp"

#include <memory>

#include "lib/mailbox.hpp"
#include "web/address.hpp"
#include "web/view_args.hpp"

namespace sk {

namespace {

Result<WebViewHost*> view_host(Shell& shell) {
  WebViewHost* host = shell.web_views();
  if (!host) return fail(AppError::shell("este shell não mostra páginas embutidas"));
  return host;
}

template <class T>
Json or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

}  // namespace

Json web_state_json(const WebState& s) {
  Json j = Json::object();
  j["id"] = s.id;
  j["url"] = or_null(s.url);
  j["title"] = or_null(s.title);
  j["loading"] = or_null(s.loading);
  return j;
}

void emit_web_state(Shell& shell, const WebState& s) { shell.emit(kWebStateEvent, web_state_json(s)); }

WebViewHandlers web_view_handlers(Shell& shell, const std::string& id, const std::string& label) {
  WebViewHandlers h;
  Shell* app = &shell;
  // Captures a pointer to the shell, so the shell must outlive the view's handlers; id is copied
  // because the reference may end with this call.
  h.page_load = [app, id](const std::string& url, bool loading) {
    emit_web_state(*app, WebState{id, url, std::nullopt, loading});
  };
  h.title_changed = [app, id](const std::string& title) {
    emit_web_state(*app, WebState{id, std::nullopt, title, std::nullopt});
  };
  h.new_window = [app, label](const std::string& url) {
    // Only a web page may replace the page; file:, javascript: and other schemes are dropped.
    WebViewHost* host = app->web_views();
    // Host and label are looked up when the request comes, since the view may be gone by then.
    if (!host || !host->exists(label) || !is_web_page_url(url)) return;
    (void)host->navigate(label, url);
  };
  return h;
}

Result<std::string> find_open_webview(Shell& shell, const std::string& id) {
  std::string label = webview_label(id);
  WebViewHost* host = shell.web_views();
  if (!host || !host->exists(label)) return fail_msg("página não está aberta");
  return label;
}

Task<Status> web_open(Shell& shell, WebOpenArgs args) {
  auto url = normalize_web_url(args.url);
  if (!url) co_return fail(url.error());
  // The address and the shell are checked before the old view is closed, so a bad address leaves
  // the page that is open alone.
  SK_CO_TRY(host, view_host(shell));
  std::string label = webview_label(args.id);
  if (host->exists(label)) (void)host->close(label);

  WebViewRequest request;
  request.label = label;
  request.url = *url;
  request.bounds = applied_bounds(args.bounds);
  request.handlers = web_view_handlers(shell, args.id, label);
  if (args.ignore_cert_errors) {
    SK_CO_TRY(data_dir, shell.app_data_dir());
    request.insecure_profile_dir = data_dir / kInsecureProfileFolder;
  }

  // Creation is the one operation whose outcome the command waits for. A shell that drops the
  // answer closes the mailbox (its last sender goes), which ends the wait too.
  auto box = std::make_shared<Mailbox<Status>>();
  Mailbox<Status>::Sender answer(box);
  host->create(std::move(request), [answer](Status s) { answer.send(std::move(s)); });
  // The callback holds its own copy of the sender. Keeping this one open would leave pop waiting
  // forever if the shell dropped the callback unanswered.
  answer.reset();
  auto created = co_await box->pop();
  if (!created) co_return fail(AppError::shell("a página não foi criada"));
  co_return std::move(*created);
}

Status web_bounds(Shell& shell, const std::string& id, ViewBounds bounds, bool visible) {
  SK_TRY(label, find_open_webview(shell, id));
  WebViewHost* host = shell.web_views();
  // Hiding ignores the bounds; showing sets them first, so the view does not appear at its old
  // place.
  if (!visible) return host->set_visible(label, false);
  SK_TRY_VOID(host->set_bounds(label, applied_bounds(bounds)));
  return host->set_visible(label, true);
}

Status web_navigate(Shell& shell, const std::string& id, const std::string& url) {
  SK_TRY(label, find_open_webview(shell, id));
  SK_TRY(address, normalize_web_url(url));
  // web_views() needs no null check here: find_open_webview has already failed when there is no
  // host.
  return shell.web_views()->navigate(label, address);
}

Status web_history(Shell& shell, const std::string& id, const std::string& action) {
  SK_TRY(label, find_open_webview(shell, id));
  WebViewHost* host = shell.web_views();
  if (action == "back") return host->eval_script(label, "history.back()");
  if (action == "forward") return host->eval_script(label, "history.forward()");
  if (action == "reload") return host->reload(label);
  return fail_msg("ação inválida");
}

void web_close(Shell& shell, const std::string& id) {
  // Also a view still being made: its creation then registers nothing and the view goes.
  if (WebViewHost* host = shell.web_views()) (void)host->close(webview_label(id));
}

}  // namespace sk
