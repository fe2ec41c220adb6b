#include "shell/gtk/gtk_shell.hpp"

#include <cctype>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "app/startup.hpp"
#include "lib/fatal.hpp"
#include "lib/random.hpp"
#include "shell/bridge_script.hpp"
#include "shell/paths.hpp"

// --- the application class: the hand-over of later starts and the shell's own start ------------------

G_BEGIN_DECLS
#define SK_TYPE_APP (sk_app_get_type())
G_DECLARE_FINAL_TYPE(SkApp, sk_app, SK, APP, GtkApplication)
G_END_DECLS

struct _SkApp {
  GtkApplication parent_instance;
};

G_DEFINE_TYPE(SkApp, sk_app, GTK_TYPE_APPLICATION)

namespace {
sk::GtkShell* g_shell_instance = nullptr;
}

// The argument list travels to the running instance exactly as given: no option of the toolkit is
// parsed out of it. Registration finds the running instance (or makes this one it).
static gboolean sk_app_local_command_line(GApplication* app, gchar*** arguments, int* exit_status) {
  (void)arguments;
  (void)exit_status;
  GError* error = nullptr;
  if (!g_application_register(app, nullptr, &error)) {
    std::string text = error ? error->message : "registration failed";
    if (error) g_error_free(error);
    sk::fatal_exit(sk::shell_failure_text(text));
  }
  return FALSE;  // the run hands the arguments to the running instance, or to this one
}

static void sk_app_startup(GApplication* app) {
  // Only the running instance starts the toolkit; a start that hands over never needs a display.
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    sk::fatal_exit(sk::shell_failure_text(fmt::format("cannot open display: {}", display ? display : "")));
  }
  G_APPLICATION_CLASS(sk_app_parent_class)->startup(app);
}

static int sk_app_command_line(GApplication* app, GApplicationCommandLine* command_line) {
  (void)app;
  return g_shell_instance ? g_shell_instance->on_command_line(command_line) : 0;
}

static void sk_app_class_init(SkAppClass* klass) {
  GApplicationClass* app_class = G_APPLICATION_CLASS(klass);
  app_class->local_command_line = sk_app_local_command_line;
  app_class->startup = sk_app_startup;
  app_class->command_line = sk_app_command_line;
}

static void sk_app_init(SkApp* self) { (void)self; }

namespace sk {

namespace {

constexpr const char* kAppOrigin = "skarvel://localhost";

bool is_app_uri(const char* uri) {
  if (!uri) return false;
  std::string_view u(uri);
  std::string_view origin(kAppOrigin);
  return u.size() > origin.size() && u.substr(0, origin.size()) == origin && u[origin.size()] == '/';
}

// A finished operation, carried through a C callback.
struct Done {
  std::function<void(CmdResult)> fn;
};

CmdResult shell_error(const std::string& text) { return tl::unexpected(AppError::shell(text).display()); }

// Optional members of an operation's arguments.
struct OpArgs {
  const std::string& op;
  const Json& args;
  std::string bad;  // the first member that could not be read

  const Json* find(const char* key) const {
    if (!args.is_object()) return nullptr;
    auto it = args.find(key);
    if (it == args.end() || it->is_null()) return nullptr;
    return &*it;
  }
  std::optional<std::string> text(const char* key) {
    const Json* v = find(key);
    if (!v) return std::nullopt;
    if (!v->is_string()) {
      if (bad.empty()) bad = key;
      return std::nullopt;
    }
    return v->get<std::string>();
  }
  bool flag(const char* key, bool def) {
    const Json* v = find(key);
    if (!v) return def;
    if (!v->is_boolean()) {
      if (bad.empty()) bad = key;
      return def;
    }
    return v->get<bool>();
  }
  CmdResult bad_args(const char* key) const { return tl::unexpected(shell_op_bad_args_text(op, key)); }
};

// "*.json" matching any letter case.
std::string extension_pattern(const std::string& ext) {
  if (ext == "*" || ext.empty()) return "*";
  std::string p = "*.";
  for (unsigned char c : ext) {
    if (std::isalpha(c)) {
      p += '[';
      p += char(std::tolower(c));
      p += char(std::toupper(c));
      p += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
      p += '\\';
      p += char(c);
    } else {
      p += char(c);
    }
  }
  return p;
}

}  // namespace

struct GtkShell::Callbacks {
  static void window_destroyed(GtkWidget*, gpointer self) {
    auto* s = static_cast<GtkShell*>(self);
    s->window_ = nullptr;
    s->view_ = nullptr;
    auto old = s->bridge_.with([](std::shared_ptr<Bridge>& b) { return std::exchange(b, nullptr); });
    if (old) old->detach();
  }

  static gboolean window_state(GtkWidget*, GdkEventWindowState* ev, gpointer self) {
    static_cast<GtkShell*>(self)->fullscreen_ = (ev->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    return FALSE;
  }

  static void serve_asset(WebKitURISchemeRequest* request, gpointer) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    std::optional<std::string> body;
    std::string path;
    if (is_app_uri(uri)) {
      path = std::string(uri).substr(std::string_view(kAppOrigin).size());
      auto q = path.find_first_of("?#");
      if (q != std::string::npos) path.resize(q);
      if (char* plain = g_uri_unescape_string(path.c_str(), nullptr)) {
        path = plain;
        g_free(plain);
        body = load_asset(path);
      }
    }
    if (!body) {
      GError* e = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", uri ? uri : "");
      webkit_uri_scheme_request_finish_error(request, e);
      g_error_free(e);
      return;
    }
    if (path == "/") path = "/index.html";
    gsize size = body->size();
    GBytes* bytes = g_bytes_new(body->data(), size);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(size));
    webkit_uri_scheme_response_set_content_type(response, std::string(asset_content_type(path)).c_str());
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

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
    char* text = jsc_value_to_string(value);
    std::string message = text ? text : "";
    g_free(text);
    run_guarded([&] { bridge->on_message(message); });
    return TRUE;
  }

  static void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    if (event == WEBKIT_LOAD_COMMITTED) static_cast<GtkShell*>(self)->page_committed();
  }

  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer self) {
    auto* s = static_cast<GtkShell*>(self);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_uri(uri)) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    // The view never leaves the app's origin. A link the user opens in a new window (target _blank,
    // or with ctrl or shift held) goes to the system when it is an http, https, mailto or tel address.
    guint mods = webkit_navigation_action_get_modifiers(action);
    bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
                      (mods & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0;
    bool link = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    if (uri && new_window && link && webkit_navigation_action_is_user_gesture(action) && url_in_open_scope(uri))
      (void)s->open_url(uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static gboolean script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
    switch (webkit_script_dialog_get_dialog_type(dialog)) {
      case WEBKIT_SCRIPT_DIALOG_ALERT: return FALSE;  // the view's own message box
      case WEBKIT_SCRIPT_DIALOG_CONFIRM:
      case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
        webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);  // not allowed on this window
        return TRUE;
      default: return TRUE;  // prompts answer nothing
    }
  }

  static void zoom_changed(GObject* view, GParamSpec*, gpointer) {
    auto* v = WEBKIT_WEB_VIEW(view);
    if (webkit_web_view_get_zoom_level(v) != 1.0) webkit_web_view_set_zoom_level(v, 1.0);
  }

  static void web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer) {
    webkit_web_view_reload(view);
  }

  static void clipboard_text(GtkClipboard*, const gchar* text, gpointer p) {
    std::unique_ptr<Done> done(static_cast<Done*>(p));
    if (!text) done->fn(shell_error("a área de transferência não contém texto"));
    else done->fn(Json(std::string(text)));
  }

  struct ChooserJob {
    std::function<void(CmdResult)> fn;
    bool multiple = false;
  };
  static void chooser_response(GtkNativeDialog* dialog, gint response, gpointer p) {
    std::unique_ptr<ChooserJob> job(static_cast<ChooserJob*>(p));
    Json result(nullptr);
    if (response == GTK_RESPONSE_ACCEPT) {
      GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
      if (job->multiple) {
        result = Json::array();
        GSList* names = gtk_file_chooser_get_filenames(chooser);
        for (GSList* n = names; n; n = n->next) result.push_back(std::string(static_cast<char*>(n->data)));
        g_slist_free_full(names, g_free);
      } else if (char* name = gtk_file_chooser_get_filename(chooser)) {
        result = std::string(name);
        g_free(name);
      }
    }
    g_object_unref(dialog);
    job->fn(result);
  }

  static void message_response(GtkDialog* dialog, gint, gpointer p) {
    std::unique_ptr<Done> done(static_cast<Done*>(p));
    gtk_widget_destroy(GTK_WIDGET(dialog));
    done->fn(Json(nullptr));
  }

  struct RevealJob {
    GtkShell* shell;
    std::string folder_uri;
    std::function<void(CmdResult)> fn;
  };
  static void reveal_answered(GObject* source, GAsyncResult* res, gpointer p) {
    std::unique_ptr<RevealJob> job(static_cast<RevealJob*>(p));
    GError* error = nullptr;
    GVariant* out = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
    if (out) {
      g_variant_unref(out);
      job->fn(Json(nullptr));
      return;
    }
    g_error_free(error);
    // No file manager answers on the bus: open the folder instead.
    auto opened = job->shell->open_folder_uri(job->folder_uri);
    job->fn(opened ? CmdResult(Json(nullptr)) : CmdResult(tl::unexpected(opened.error().display())));
  }
};

GtkShell::GtkShell(AppConfig config, std::vector<std::string> args, Dispatcher& dispatcher)
    : XdgShell(config.identifier, std::move(args)),
      config_(std::move(config)),
      dispatcher_(dispatcher),
      key_(random_hex(24)) {
  g_shell_instance = this;
  set_shell(this);
}

GtkShell::~GtkShell() {
  if (g_shell_instance == this) g_shell_instance = nullptr;
  unset_shell(this);
  if (app_) g_object_unref(app_);
}

int GtkShell::run(int argc, char** argv) {
  app_ = GTK_APPLICATION(g_object_new(SK_TYPE_APP, "application-id", config_.identifier.c_str(), "flags",
                                      G_APPLICATION_HANDLES_COMMAND_LINE, nullptr));
  return g_application_run(G_APPLICATION(app_), argc, argv);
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
  if (window_) return 0;
  create_main_window();
  // The start-up hook, in the same step, on the interface thread.
  Status result;
  bool finished = run_guarded([&] { result = setup(*this); });
  if (!finished) fatal_exit("Failed to setup app: error encountered during setup hook: fatal internal error");
  if (!result) fatal_exit(setup_failure_text(result.error()));
  return 0;
}

void GtkShell::create_main_window() {
  const WindowConfig& wc = config_.window;
  window_ = GTK_WINDOW(gtk_application_window_new(app_));
  gtk_window_set_title(window_, wc.title.c_str());
  gtk_window_set_default_size(window_, wc.width, wc.height);
  GdkGeometry geometry{};
  geometry.min_width = wc.min_width;
  geometry.min_height = wc.min_height;
  gtk_window_set_geometry_hints(window_, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(window_, wc.resizable);
  g_signal_connect(window_, "destroy", G_CALLBACK(Callbacks::window_destroyed), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(Callbacks::window_state), this);

  // The view keeps its storage between runs, under the per-user data and cache folders.
  WebKitWebsiteDataManager* data = nullptr;
  auto data_root = user_data_root();
  auto cache_root = user_cache_root();
  if (data_root && cache_root) {
    auto data_dir = (*data_root / config_.identifier / "webview").string();
    auto cache_dir = (*cache_root / config_.identifier / "webview").string();
    data = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(), "base-cache-directory",
                                           cache_dir.c_str(), nullptr);
  }
  WebKitWebContext* context =
      data ? webkit_web_context_new_with_website_data_manager(data) : webkit_web_context_new();
  if (data) g_object_unref(data);
  webkit_web_context_register_uri_scheme(context, config_.scheme.c_str(), Callbacks::serve_asset, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, config_.scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, config_.scheme.c_str());

  // The bridge: a script for the app page's top frame only, and the handler of its messages.
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string script = bridge_script_webkit(key_);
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

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                       content, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  g_object_unref(context);
  g_signal_connect(view_, "load-changed", G_CALLBACK(Callbacks::load_changed), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(Callbacks::decide_policy), this);
  g_signal_connect(view_, "script-dialog", G_CALLBACK(Callbacks::script_dialog), this);
  g_signal_connect(view_, "notify::zoom-level", G_CALLBACK(Callbacks::zoom_changed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(Callbacks::web_process_terminated), this);

  // An overlay holds the interface's view; embedded pages are placed above it.
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view_));
  gtk_container_add(GTK_CONTAINER(window_), overlay);

  std::string start = std::string(kAppOrigin) + "/" + wc.url;
  webkit_web_view_load_uri(view_, start.c_str());
  gtk_widget_show_all(GTK_WIDGET(window_));
  gtk_window_present(window_);
}

bool GtkShell::shows_app_origin() const { return view_ && is_app_uri(webkit_web_view_get_uri(view_)); }

void GtkShell::page_committed() {
  std::shared_ptr<Bridge> next;
  if (shows_app_origin()) {
    BridgeTransport transport;
    transport.send_text = [this](const std::string& text) { send_to_page(text); };
    auto ops = [this](const std::string& op, const Json& args, std::function<void(CmdResult)> done) {
      handle_op(op, args, std::move(done));
    };
    next = std::make_shared<Bridge>(config_.window.label, dispatcher_, std::move(transport), ops, key_);
  }
  auto old = bridge_.with([&](std::shared_ptr<Bridge>& b) { return std::exchange(b, next); });
  if (old) old->detach();
}

void GtkShell::send_to_page(const std::string& text) {
  if (!view_) return;
  std::string script = "window.__SKARVEL_RECV__(" + text + ");";
  webkit_web_view_evaluate_javascript(view_, script.data(), gssize(script.size()), nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

void GtkShell::emit(const std::string& event, const Json& payload) {
  auto bridge = bridge_.with([](std::shared_ptr<Bridge>& b) { return b; });
  if (bridge) bridge->emit(event, payload);
}

void GtkShell::present_main_window() {
  if (!window_) return;
  gtk_window_deiconify(window_);
  gtk_widget_show(GTK_WIDGET(window_));
  gtk_window_present(window_);
}

Status GtkShell::open_url(const std::string& url) {
  if (!url_in_open_scope(url))
    return fail(AppError::shell(fmt::format("o endereço `{}` não pode ser aberto com o sistema", url)));
  GError* error = nullptr;
  gboolean ok = window_ ? gtk_show_uri_on_window(window_, url.c_str(), GDK_CURRENT_TIME, &error)
                        : g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error);
  if (!ok) {
    std::string text = error ? error->message : "falha ao abrir o endereço";
    if (error) g_error_free(error);
    return fail(AppError::shell(text));
  }
  return {};
}

Status GtkShell::open_folder_uri(const std::string& uri) {
  GError* error = nullptr;
  gboolean ok = window_ ? gtk_show_uri_on_window(window_, uri.c_str(), GDK_CURRENT_TIME, &error)
                        : g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error);
  if (!ok) {
    std::string text = error ? error->message : "falha ao abrir a pasta";
    if (error) g_error_free(error);
    return fail(AppError::shell(text));
  }
  return {};
}

void GtkShell::handle_op(const std::string& op, const Json& args, std::function<void(CmdResult)> done) {
  OpArgs a{op, args, {}};
  if (op == "clipboard.readText") {
    gtk_clipboard_request_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), Callbacks::clipboard_text,
                               new Done{std::move(done)});
  } else if (op == "clipboard.writeText") {
    auto text = a.text("text");
    if (!text) return done(a.bad_args("text"));
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text->data(), gint(text->size()));
    done(Json(nullptr));
  } else if (op == "dialog.open" || op == "dialog.save") {
    open_dialog(op, args, std::move(done));
  } else if (op == "dialog.message") {
    message_dialog(args, std::move(done));
  } else if (op == "opener.openUrl") {
    auto url = a.text("url");
    if (!url) return done(a.bad_args("url"));
    auto r = open_url(*url);
    done(r ? CmdResult(Json(nullptr)) : CmdResult(tl::unexpected(r.error().display())));
  } else if (op == "opener.revealItem") {
    auto path = a.text("path");
    if (!path) return done(a.bad_args("path"));
    reveal_item(*path, std::move(done));
  } else if (op == "window.isFullscreen") {
    done(Json(fullscreen_));
  } else if (op == "window.setFullscreen") {
    const Json* v = a.find("fullscreen");
    if (!v || !v->is_boolean()) return done(a.bad_args("fullscreen"));
    if (window_) {
      if (v->get<bool>()) gtk_window_fullscreen(window_);
      else gtk_window_unfullscreen(window_);
    }
    done(Json(nullptr));
  } else {
    done(tl::unexpected(shell_op_refused_text(op)));
  }
}

void GtkShell::open_dialog(const std::string& op, const Json& args, std::function<void(CmdResult)> done) {
  OpArgs a{op, args, {}};
  bool save = op == "dialog.save";
  auto title = a.text("title");
  bool multiple = !save && a.flag("multiple", false);
  bool directory = !save && a.flag("directory", false);
  auto default_path = a.text("defaultPath");
  if (!a.bad.empty()) return done(a.bad_args(a.bad.c_str()));

  // Filters: [{name, extensions: [..]}].
  std::vector<GtkFileFilter*> filters;
  if (const Json* f = a.find("filters")) {
    bool ok = f->is_array();
    for (size_t i = 0; ok && i < f->size(); ++i) {
      const Json& entry = (*f)[i];
      if (!entry.is_object() || !entry.contains("extensions") || !entry["extensions"].is_array()) {
        ok = false;
        break;
      }
      GtkFileFilter* filter = gtk_file_filter_new();
      g_object_ref_sink(filter);
      std::string name = entry.contains("name") && entry["name"].is_string() ? entry["name"].get<std::string>() : "";
      gtk_file_filter_set_name(filter, name.c_str());
      for (const auto& ext : entry["extensions"]) {
        if (!ext.is_string()) {
          ok = false;
          break;
        }
        gtk_file_filter_add_pattern(filter, extension_pattern(ext.get<std::string>()).c_str());
      }
      filters.push_back(filter);
    }
    if (!ok) {
      for (auto* filter : filters) g_object_unref(filter);
      return done(a.bad_args("filters"));
    }
  }

  GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                            : GTK_FILE_CHOOSER_ACTION_OPEN;
  std::string heading = title ? *title : (save ? "Salvar" : "Abrir");
  GtkFileChooserNative* native =
      gtk_file_chooser_native_new(heading.c_str(), window_, action, save ? "_Salvar" : "_Abrir", "_Cancelar");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  for (auto* filter : filters) {
    gtk_file_chooser_add_filter(chooser, filter);
    g_object_unref(filter);
  }
  if (default_path && !default_path->empty()) {
    std::error_code ec;
    std::filesystem::path p(*default_path);
    if (std::filesystem::is_directory(p, ec)) {
      gtk_file_chooser_set_current_folder(chooser, p.c_str());
    } else {
      if (p.has_parent_path() && std::filesystem::is_directory(p.parent_path(), ec))
        gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
      if (save && p.has_filename()) gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
      else if (std::filesystem::exists(p, ec)) gtk_file_chooser_set_filename(chooser, p.c_str());
    }
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  auto* job = new Callbacks::ChooserJob{std::move(done), multiple};
  g_signal_connect(native, "response", G_CALLBACK(Callbacks::chooser_response), job);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

void GtkShell::message_dialog(const Json& args, std::function<void(CmdResult)> done) {
  std::string op = "dialog.message";
  OpArgs a{op, args, {}};
  auto message = a.text("message");
  auto title = a.text("title");
  auto kind = a.text("kind");
  if (!a.bad.empty()) return done(a.bad_args(a.bad.c_str()));
  if (!message) return done(a.bad_args("message"));
  GtkMessageType type = GTK_MESSAGE_INFO;
  if (kind == "warning") type = GTK_MESSAGE_WARNING;
  else if (kind == "error") type = GTK_MESSAGE_ERROR;
  GtkWidget* dialog = gtk_message_dialog_new(window_, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             type, GTK_BUTTONS_OK, "%s", message->c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title ? title->c_str() : config_.product_name.c_str());
  g_signal_connect(dialog, "response", G_CALLBACK(Callbacks::message_response), new Done{std::move(done)});
  gtk_widget_show(dialog);
}

void GtkShell::reveal_item(const std::string& path, std::function<void(CmdResult)> done) {
  std::error_code ec;
  std::filesystem::path p(path);
  if (!p.is_absolute() || !std::filesystem::exists(p, ec))
    return done(shell_error(fmt::format("o item `{}` não existe", path)));
  GFile* file = g_file_new_for_path(p.c_str());
  char* item_uri = g_file_get_uri(file);
  g_object_unref(file);
  GFile* parent = g_file_new_for_path(p.parent_path().c_str());
  char* parent_uri = g_file_get_uri(parent);
  g_object_unref(parent);
  auto* job = new Callbacks::RevealJob{this, parent_uri, std::move(done)};
  g_free(parent_uri);
  GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app_));
  if (!bus) {
    std::unique_ptr<Callbacks::RevealJob> owned(job);
    g_free(item_uri);
    auto opened = open_folder_uri(owned->folder_uri);
    owned->fn(opened ? CmdResult(Json(nullptr)) : CmdResult(tl::unexpected(opened.error().display())));
    return;
  }
  const gchar* uris[] = {item_uri, nullptr};
  g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, Callbacks::reveal_answered, job);
  g_free(item_uri);
}

}  // namespace sk
