/*
 * Places extra web views over the main window and reports their page events to the handlers given
 * with each request. create records a view under its label, connects its signals and adds it to
 * the overlay, which asks child_position for the rectangle at each layout; later calls look the
 * label up and do nothing when it is unknown. The signals carry raw pointers to the records and to
 * this object, so they are disconnected before either goes away.
 */
#include "shell/gtk/child_views.hpp"

#include <cmath>

namespace sk {

// Signal handlers receive the address of this record, so it lives on the heap and must not move
// while they are connected.
struct GtkChildViews::View {
  WebKitWebView* web = nullptr;  // owned by the overlay while it is placed there
  ViewBounds bounds;
  WebViewHandlers handlers;
};

namespace {

int px(double v) { return int(std::lround(v)); }

}  // namespace

struct GtkChildViews::Callbacks {
  static gboolean child_position(GtkOverlay*, GtkWidget* widget, GdkRectangle* rect, gpointer self) {
    for (auto& [label, view] : static_cast<GtkChildViews*>(self)->views_) {
      if (GTK_WIDGET(view->web) != widget) continue;
      rect->x = px(view->bounds.x);
      rect->y = px(view->bounds.y);
      // A width that rounds to 0, such as 0.4, still gives the view one pixel.
      rect->width = std::max(1, px(view->bounds.width));
      rect->height = std::max(1, px(view->bounds.height));
      return TRUE;
    }
    // Leaves a widget that is not one of these views to the overlay's own placement.
    return FALSE;
  }

  static void load_changed(WebKitWebView* web, WebKitLoadEvent event, gpointer p) {
    auto* view = static_cast<View*>(p);
    // Redirects and commits are not reported; the handler's flag is true for a start and false for
    // a finish.
    if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
    const char* uri = webkit_web_view_get_uri(web);
    if (view->handlers.page_load) view->handlers.page_load(uri ? uri : "", event == WEBKIT_LOAD_STARTED);
  }

  static void title_changed(GObject* web, GParamSpec*, gpointer p) {
    auto* view = static_cast<View*>(p);
    const char* title = webkit_web_view_get_title(WEBKIT_WEB_VIEW(web));
    if (view->handlers.title_changed) view->handlers.title_changed(title ? title : "");
  }

  // A link with a target of its own: never a window. The core is told the address (after this
  // answer, so a navigation it asks for is not part of this decision).
  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer p) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
    auto* view = static_cast<View*>(p);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // The address is copied first because the string belongs to the request inside the decision,
    // which is answered before the handler runs.
    std::string address = uri ? uri : "";
    webkit_policy_decision_ignore(decision);
    if (view->handlers.new_window) view->handlers.new_window(address);
    return TRUE;
  }

  // A script's window.open comes here: the core is told the address; no view is made for it.
  static GtkWidget* create_window(WebKitWebView*, WebKitNavigationAction* action, gpointer p) {
    auto* view = static_cast<View*>(p);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string address = uri ? uri : "";
    if (view->handlers.new_window) view->handlers.new_window(address);
    return nullptr;
  }
};

GtkChildViews::GtkChildViews() = default;

GtkChildViews::~GtkChildViews() {
  // The overlay's handler holds a pointer to this object, so it must be gone before the members
  // are.
  detach();
  if (insecure_) g_object_unref(insecure_);
}

// No reference is taken on the overlay, so detach has to run while the overlay is still alive.
// Attaching again first drops the views and the handler of the previous overlay.
void GtkChildViews::attach(GtkOverlay* overlay) {
  detach();
  overlay_ = overlay;
  position_handler_ = g_signal_connect(overlay, "get-child-position", G_CALLBACK(Callbacks::child_position), this);
}

void GtkChildViews::detach() {
  // The window is going: its overlay destroys the views it holds.
  for (auto& [label, view] : views_) g_signal_handlers_disconnect_by_data(view->web, view.get());
  views_.clear();
  if (overlay_ && position_handler_) g_signal_handler_disconnect(overlay_, position_handler_);
  overlay_ = nullptr;
  position_handler_ = 0;
}

WebKitWebContext* GtkChildViews::insecure_context(const std::filesystem::path& dir) {
  // One context serves all the insecure views, so dir counts only in the call that creates it.
  if (insecure_) return insecure_;
  std::string data = dir.string();
  std::string cache = (dir / "cache").string();
  WebKitWebsiteDataManager* manager =
      webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  // Certificate errors are ignored in this context alone; views without an insecure profile use
  // the default one.
  webkit_website_data_manager_set_tls_errors_policy(manager, WEBKIT_TLS_ERRORS_POLICY_IGNORE);
  insecure_ = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  return insecure_;
}

Status GtkChildViews::create(const WebViewRequest& request) {
  if (!overlay_) return fail(AppError::shell("a janela main não existe"));
  // A label in use is replaced. Without this, storing the new record would free the old one while
  // its widget still had signals pointing at it.
  close(request.label);
  WebKitWebContext* context = request.insecure_profile_dir ? insecure_context(*request.insecure_profile_dir)
                                                           : webkit_web_context_get_default();
  WebKitSettings* settings = webkit_settings_new();
  // A script's window.open reaches the new-window rule (which never opens a window).
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  auto* web = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings,
                                           "user-content-manager", content, nullptr));
  // The view holds its own references to both objects, so the ones from their creation are given
  // up.
  g_object_unref(settings);
  g_object_unref(content);

  auto view = std::make_unique<View>();
  view->web = web;
  view->bounds = request.bounds;
  view->handlers = request.handlers;
  g_signal_connect(web, "load-changed", G_CALLBACK(Callbacks::load_changed), view.get());
  g_signal_connect(web, "notify::title", G_CALLBACK(Callbacks::title_changed), view.get());
  g_signal_connect(web, "decide-policy", G_CALLBACK(Callbacks::decide_policy), view.get());
  g_signal_connect(web, "create", G_CALLBACK(Callbacks::create_window), view.get());
  views_[request.label] = std::move(view);

  // The new view's reference is floating and the overlay takes it over here. The record is already
  // in views_, so child_position can find its bounds, and the load comes last so that its start
  // reaches load_changed.
  gtk_overlay_add_overlay(overlay_, GTK_WIDGET(web));
  gtk_widget_show(GTK_WIDGET(web));
  webkit_web_view_load_uri(web, request.url.c_str());
  return {};
}

GtkChildViews::View* GtkChildViews::find(const std::string& label) {
  auto it = views_.find(label);
  return it == views_.end() ? nullptr : it->second.get();
}

void GtkChildViews::set_bounds(const std::string& label, ViewBounds bounds) {
  View* v = find(label);
  if (!v) return;
  v->bounds = bounds;
  // A new layout makes the overlay ask child_position again, which reads the bounds just stored.
  gtk_widget_queue_resize(GTK_WIDGET(v->web));
}

void GtkChildViews::set_visible(const std::string& label, bool visible) {
  View* v = find(label);
  if (!v) return;
  if (visible) gtk_widget_show(GTK_WIDGET(v->web));
  else gtk_widget_hide(GTK_WIDGET(v->web));
}

void GtkChildViews::navigate(const std::string& label, const std::string& url) {
  if (View* v = find(label)) webkit_web_view_load_uri(v->web, url.c_str());
}

void GtkChildViews::eval_script(const std::string& label, const std::string& script) {
  if (View* v = find(label))
    webkit_web_view_evaluate_javascript(v->web, script.data(), gssize(script.size()), nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
}

void GtkChildViews::reload(const std::string& label) {
  if (View* v = find(label)) webkit_web_view_reload(v->web);
}

void GtkChildViews::close(const std::string& label) {
  auto it = views_.find(label);
  if (it == views_.end()) return;
  // The record leaves the map but stays alive in this local until the function ends, after its
  // signals are disconnected and the widget is destroyed. Disconnecting first keeps the teardown
  // from calling the handlers.
  std::unique_ptr<View> view = std::move(it->second);
  views_.erase(it);
  g_signal_handlers_disconnect_by_data(view->web, view.get());
  gtk_widget_destroy(GTK_WIDGET(view->web));
}

}  // namespace sk
