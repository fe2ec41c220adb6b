#include "shell/gtk/app_view.hpp"

#include "shell/gtk/asset_scheme.hpp"
#include "shell/paths.hpp"

namespace sk {

namespace {

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer opener) {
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
    (void)static_cast<Shell*>(opener)->open_url(uri);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
  switch (webkit_script_dialog_get_dialog_type(dialog)) {
    case WEBKIT_SCRIPT_DIALOG_ALERT: return FALSE;  // the view's own message box
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
      webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);  // not allowed on this window
      return TRUE;
    default: return TRUE;  // prompts answer nothing
  }
}

void zoom_changed(GObject* view, GParamSpec*, gpointer) {
  auto* v = WEBKIT_WEB_VIEW(view);
  if (webkit_web_view_get_zoom_level(v) != 1.0) webkit_web_view_set_zoom_level(v, 1.0);
}

// A WebKit feature of the view's settings by its identifier; false when this WebKit has none such.
bool set_feature(WebKitSettings* settings, const char* identifier, bool enabled) {
  WebKitFeatureList* all = webkit_settings_get_all_features();
  bool found = false;
  for (gsize i = 0; i < webkit_feature_list_get_length(all) && !found; ++i) {
    WebKitFeature* feature = webkit_feature_list_get(all, i);
    if (g_strcmp0(webkit_feature_get_identifier(feature), identifier) != 0) continue;
    webkit_settings_set_feature_enabled(settings, feature, enabled);
    found = true;
  }
  webkit_feature_list_unref(all);
  return found;
}

void web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer) {
  webkit_web_view_reload(view);
}

// The view keeps its storage between runs, under the per-user data and cache folders.
WebKitWebContext* app_context_new(const AppConfig& config) {
  WebKitWebsiteDataManager* data = nullptr;
  auto data_root = user_data_root();
  auto cache_root = user_cache_root();
  if (data_root && cache_root) {
    auto data_dir = (*data_root / config.identifier / "webview").string();
    auto cache_dir = (*cache_root / config.identifier / "webview").string();
    data = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(), "base-cache-directory",
                                           cache_dir.c_str(), nullptr);
  }
  WebKitWebContext* context =
      data ? webkit_web_context_new_with_website_data_manager(data) : webkit_web_context_new();
  if (data) g_object_unref(data);
  register_asset_scheme(context, config.scheme);
  return context;
}

WebKitWebView* automation_view(WebKitAutomationSession*, gpointer view) { return WEBKIT_WEB_VIEW(view); }

void automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer view) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "velmora");
  webkit_application_info_set_version(info, 0, 5, 1);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(automation_view), view);
}

}  // namespace

bool automation_requested(const std::vector<std::string>& args) {
  for (size_t i = 1; i < args.size(); ++i)
    if (args[i] == kAutomationSwitch) return true;
  return false;
}

void keep_inspector_closed(bool automation) {
  if (automation) return;
  g_unsetenv("WEBKIT_INSPECTOR_SERVER");
  g_unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
}

WebKitWebView* app_view_new(const AppConfig& config, WebKitUserContentManager* content, Shell& opener,
                            bool automation) {
  WebKitWebContext* context = app_context_new(config);
  webkit_web_context_set_automation_allowed(context, automation);
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // Painted and composited by the web process on the processor, without GL. Where there is no GPU
  // (under Xvfb, on many virtual machines) GL is Mesa's software renderer, and the web process's
  // compositor thread crashed inside it during long terminal floods.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // A minimised window hides the page, and WebKit then fires its timers about once a second: the
  // terminal widget, which takes in its output on timers, would take almost nothing, its drawn
  // reports would stop and the remote program would wait until the window shows again.
  set_feature(settings, "HiddenPageDOMTimerThrottling", false);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, "settings", settings, "is-controlled-by-automation",
                                            gboolean(automation), nullptr));
  g_object_unref(settings);
  if (automation) g_signal_connect(context, "automation-started", G_CALLBACK(automation_started), view);
  g_object_unref(context);
  g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), &opener);
  g_signal_connect(view, "script-dialog", G_CALLBACK(script_dialog), nullptr);
  g_signal_connect(view, "notify::zoom-level", G_CALLBACK(zoom_changed), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(web_process_terminated), nullptr);
  return view;
}

}  // namespace sk
