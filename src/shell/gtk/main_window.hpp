// The window "main" as the configuration describes it: a GtkApplicationWindow whose content is an
// overlay holding the interface's view (embedded pages are placed above it).
#pragma once

#include <functional>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "config/app_config.hpp"

namespace sk {

class MainWindow {
 public:
  // Builds the window around `view`, loads `start_uri` in it and shows it. `closed` runs when the
  // window (and with it the view) is destroyed.
  void open(GtkApplication* app, const WindowConfig& config, WebKitWebView* view, const std::string& start_uri,
            std::function<void()> closed);

  bool exists() const { return window_ != nullptr; }
  GtkApplication* application() const { return app_; }
  // Null before the window opens and after it closed.
  GtkWindow* window() const { return window_; }
  // The overlay over the interface's view, where embedded pages are placed; null as window() is.
  GtkOverlay* overlay() const { return overlay_; }

  // Restores, shows and focuses the window.
  void present();
  // Destroys the window as the user's close does (`closed` runs).
  void close();
  bool fullscreen() const { return fullscreen_; }
  void set_fullscreen(bool on);

 private:
  struct Callbacks;
  GtkApplication* app_ = nullptr;
  GtkWindow* window_ = nullptr;
  GtkOverlay* overlay_ = nullptr;
  bool fullscreen_ = false;
  std::function<void()> closed_;
};

}  // namespace sk
