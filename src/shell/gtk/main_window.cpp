/*
 * Builds the window around the interface's view and follows its life through two GTK signals. open
 * stores the close callback before connecting the destroy signal that runs it. Whether the user or
 * close() ends the window, the same handler clears the pointers, after which present, close and
 * set_fullscreen do nothing.
 */
#include "shell/gtk/main_window.hpp"

namespace sk {

struct MainWindow::Callbacks {
  static void destroyed(GtkWidget*, gpointer self) {
    auto* w = static_cast<MainWindow*>(self);
    // Both pointers are cleared before the callback, so code it runs already sees exists() as
    // false and overlay() as null.
    w->window_ = nullptr;
    w->overlay_ = nullptr;
    if (w->closed_) w->closed_();
  }

  static gboolean state_changed(GtkWidget*, GdkEventWindowState* ev, gpointer self) {
    // Follows the state the window system reports, not the request made in set_fullscreen, so
    // changes made from outside count too. Returning FALSE lets other handlers see the event.
    static_cast<MainWindow*>(self)->fullscreen_ = (ev->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    return FALSE;
  }
};

void MainWindow::open(GtkApplication* app, const WindowConfig& config, WebKitWebView* view,
                      const std::string& start_uri, std::function<void()> closed) {
  app_ = app;
  closed_ = std::move(closed);
  window_ = GTK_WINDOW(gtk_application_window_new(app));
  gtk_window_set_title(window_, config.title.c_str());
  gtk_window_set_default_size(window_, config.width, config.height);
  GdkGeometry geometry{};
  geometry.min_width = config.min_width;
  geometry.min_height = config.min_height;
  gtk_window_set_geometry_hints(window_, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(window_, config.resizable);
  g_signal_connect(window_, "destroy", G_CALLBACK(Callbacks::destroyed), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(Callbacks::state_changed), this);

  // An overlay holds the interface's view; embedded pages are placed above it.
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view));
  gtk_container_add(GTK_CONTAINER(window_), overlay);
  overlay_ = GTK_OVERLAY(overlay);

  // The interface's background from the first frame on: the window's, and the view's until the page
  // paints its own.
  GdkRGBA background;
  // A colour that does not parse leaves both backgrounds at their defaults and never reaches the
  // CSS rule.
  if (gdk_rgba_parse(&background, config.background.c_str())) {
    webkit_web_view_set_background_color(view, &background);
    GtkCssProvider* css = gtk_css_provider_new();
    std::string rule = "window { background-color: " + config.background + "; }";
    if (gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr))
      gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window_)), GTK_STYLE_PROVIDER(css),
                                     GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    // The style context keeps its own reference if the provider was added.
    g_object_unref(css);
  }

  webkit_web_view_load_uri(view, start_uri.c_str());
  gtk_widget_show_all(GTK_WIDGET(window_));
  gtk_window_present(window_);
}

void MainWindow::present() {
  if (!window_) return;
  gtk_window_deiconify(window_);
  gtk_widget_show(GTK_WIDGET(window_));
  gtk_window_present(window_);
}

void MainWindow::close() {
  // Destruction emits "destroy" synchronously, so the close callback has run before this returns.
  if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
}

void MainWindow::set_fullscreen(bool on) {
  if (!window_) return;
  if (on) gtk_window_fullscreen(window_);
  else gtk_window_unfullscreen(window_);
}

}  // namespace sk
