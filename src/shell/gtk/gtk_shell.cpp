#include "shell/gtk/gtk_shell.hpp"

#include "app/startup.hpp"
#include "lib/fatal.hpp"
#include "lib/random.hpp"
#include "lib/secret_string.hpp"
#include "shell/bridge_script.hpp"
#include "shell/gtk/app_view.hpp"
#include "shell/gtk/application.hpp"
#include "shell/gtk/asset_scheme.hpp"
#include "shell/gtk/opener.hpp"
#include "shell/gtk/shell_ops.hpp"
#include "shell/program_end.hpp"
#include "shell/setup_hook.hpp"

namespace sk {

struct GtkShell::Callbacks {
  static gboolean script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                 gpointer self) {
    auto* s = static_cast<GtkShell*>(self);
    // Answered at once: results travel through the ordered queue like everything else.
    JSCValue* nothing = jsc_value_new_null(jsc_value_get_context(value));
    webkit_script_message_reply_return_value(reply, nothing);
    g_object_unref(nothing);
    if (!jsc_value_is_string(value) || !s->shows_app_origin()) return TRUE;
    auto bridge = s->bridge_.with([](std::shared_ptr<Bridge>& b) { return b; });
    if (!bridge) return TRUE;
    // The message is read where WebKit put it and that copy is wiped before it is freed: it may
    // carry the page's secrets (WebKit's own copies are out of the core's reach).
    char* text = jsc_value_to_string(value);
    const std::string_view message = text ? std::string_view(text) : std::string_view();
    s->loop_.handle_page_message([&] { bridge->on_message(message); });
    wipe_bytes(text, message.size());
    g_free(text);
    return TRUE;
  }

  static void script_ran(GObject* view, GAsyncResult* result, gpointer share) {
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (value) g_object_unref(value);
    if (error) g_error_free(error);
    delete static_cast<BacklogShare*>(share);
  }

  static void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    if (event == WEBKIT_LOAD_COMMITTED) static_cast<GtkShell*>(self)->page_committed();
  }

  // The page has gone with its web process (the view loads it again, as a new page): what it
  // opened ends now, not when the next page comes.
  static void web_process_ended(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self) {
    static_cast<GtkShell*>(self)->replace_bridge(nullptr);
  }
};

GtkShell::GtkShell(AppConfig config, std::vector<std::string> args, Dispatcher& dispatcher)
    : XdgShell(config.identifier, std::move(args)),
      config_(std::move(config)),
      dispatcher_(dispatcher),
      key_(random_hex(24)),
      automation_(automation_requested(process_args())),
      web_views_([this](std::function<void()> fn) { loop_.post(std::move(fn)); }, child_views_) {
  set_shell(this);
}

GtkShell::~GtkShell() {
  unset_shell(this);
  if (app_) g_object_unref(app_);
}

int GtkShell::run(int argc, char** argv) {
  app_ = single_instance_application_new(config_.identifier, [this](GApplicationCommandLine* command_line) {
    return on_command_line(command_line);
  });
  end_on_signals([this] { end_as_closed(); });
  return g_application_run(G_APPLICATION(app_), argc, argv);
}

void GtkShell::end_as_closed() {
  // The window's close detaches the page; the application then ends even if something else holds it.
  window_.close();
  g_application_quit(G_APPLICATION(app_));
}

int GtkShell::on_command_line(GApplicationCommandLine* command_line) {
  if (g_application_command_line_get_is_remote(command_line)) {
    // A later start handed its arguments over.
    int argc = 0;
    gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
    g_strfreev(argv);
    const gchar* cwd = g_application_command_line_get_cwd(command_line);
    std::string dir = cwd ? cwd : "";
    run_guarded([&] { on_second_instance(*this, args, dir); });
    return 0;
  }
  if (window_.exists()) return 0;
  create_main_window();
  // The start-up hook, in the same step, on the interface thread.
  run_setup_or_exit(*this);
  return 0;
}

void GtkShell::create_main_window() {
  WebKitUserContentManager* content = bridge_content();
  view_ = app_view_new(config_, content, *this, automation_);
  g_object_unref(content);
  g_signal_connect(view_, "load-changed", G_CALLBACK(Callbacks::load_changed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(Callbacks::web_process_ended), this);
  std::string start = std::string(kAppOrigin) + "/" + config_.window.url;
  window_.open(app_, config_.window, view_, start, [this] { main_window_closed(); });
  child_views_.attach(window_.overlay());
}

WebKitUserContentManager* GtkShell::bridge_content() {

  // The bridge: its transport configuration for the app page's top frame only (the page loads the
  // bridge itself), and the handler of its messages.
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string script = bridge_config_script_webkit(key_);
  const gchar* allow[] = {"skarvel://localhost/*", nullptr};
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  std::string handler(kBridgeHandlerName);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(), nullptr);
  std::string signal = "script-message-with-reply-received::" + handler;
  g_signal_connect(content, signal.c_str(), G_CALLBACK(Callbacks::script_message), this);
  return content;
}

bool GtkShell::shows_app_origin() const { return view_ && is_app_uri(webkit_web_view_get_uri(view_)); }

void GtkShell::page_committed() {
  std::shared_ptr<Bridge> next;
  if (shows_app_origin()) {
    BridgeTransport transport;
    transport.send_text = [this](std::string text, BacklogShare share) {
      send_to_page(text, std::move(share));
      wipe(text);
    };
    auto ops = [this](const std::string& op, const Json& args, std::function<void(CmdResult)> done) {
      run_shell_op(window_, config_, op, args, std::move(done));
    };
    next = std::make_shared<Bridge>(config_.window.label, dispatcher_, std::move(transport), ops, key_);
  }
  replace_bridge(std::move(next));
}

void GtkShell::replace_bridge(std::shared_ptr<Bridge> next) {
  auto old = bridge_.with([&](std::shared_ptr<Bridge>& b) { return std::exchange(b, std::move(next)); });
  if (old) old->detach();
}

void GtkShell::main_window_closed() {
  view_ = nullptr;
  web_views_.forget_all();
  child_views_.detach();
  replace_bridge(nullptr);
}

void GtkShell::send_to_page(const std::string& text, BacklogShare share) {
  if (!view_) return;
  // Built in one buffer of its size and wiped once WebKit has its copy: answers may carry secrets.
  const std::string_view head = "window.", call = kBridgeReceiveFunction;
  std::string script;
  script.reserve(head.size() + call.size() + 1 + text.size() + 2);
  script.append(head).append(call).append("(").append(text).append(");");
  // The share is dropped once the script has run in the page (or failed to: the page went away), so
  // WebKit's own queue towards the page holds no more than the channel's backlog allows.
  webkit_web_view_evaluate_javascript(view_, script.data(), gssize(script.size()), nullptr, nullptr, nullptr,
                                      &Callbacks::script_ran, new BacklogShare(std::move(share)));
  wipe(script);
}

void GtkShell::emit(const std::string& event, const Json& payload) {
  auto bridge = bridge_.with([](std::shared_ptr<Bridge>& b) { return b; });
  if (bridge) bridge->emit(event, payload);
}

Status GtkShell::open_url(const std::string& url) { return open_address(window_, url); }

}  // namespace sk
