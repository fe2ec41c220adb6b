// Embedded pages in the desktop window: WebKit views laid over the interface's view in the window's
// overlay, at logical pixels of the client area. They run in the default WebKit context (which does
// not serve the app's scheme) or, when opened to ignore certificate errors, in a context of their own
// whose data lives in the folder the core names. No page script of the app and no message handler is
// ever installed in them, so they never reach the bridge. A new window a page asks for is refused;
// the core decides whether its address replaces the page.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/web_view_registry.hpp"

namespace sk {

class GtkChildViews final : public NativeWebViews {
 public:
  GtkChildViews();
  ~GtkChildViews() override;

  // The overlay the views are placed in; null once the window is gone (creation then fails and the
  // views are dropped).
  void attach(GtkOverlay* overlay);
  void detach();

  Status create(const WebViewRequest& request) override;
  void set_bounds(const std::string& label, ViewBounds bounds) override;
  void set_visible(const std::string& label, bool visible) override;
  void navigate(const std::string& label, const std::string& url) override;
  void eval_script(const std::string& label, const std::string& script) override;
  void reload(const std::string& label) override;
  void close(const std::string& label) override;

 private:
  struct View;
  struct Callbacks;
  View* find(const std::string& label);
  WebKitWebContext* insecure_context(const std::filesystem::path& dir);

  GtkOverlay* overlay_ = nullptr;
  gulong position_handler_ = 0;
  WebKitWebContext* insecure_ = nullptr;
  std::map<std::string, std::unique_ptr<View>> views_;
};

}  // namespace sk
