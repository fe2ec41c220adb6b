// The desktop shell: a single-instance GtkApplication with the window "main", whose WebKit view
// shows the embedded interface from skarvel://localhost and talks to the core through the bridge.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "dispatch/dispatcher.hpp"
#include "config/app_config.hpp"
#include "lib/guarded.hpp"
#include "shell/bridge.hpp"
#include "shell/glib_ui.hpp"
#include "shell/gtk/child_views.hpp"
#include "shell/gtk/main_window.hpp"
#include "shell/web_view_registry.hpp"
#include "shell/xdg_shell.hpp"

namespace sk {

class GtkShell final : public XdgShell {
 public:
  // Must be made on the main thread, which becomes the interface thread.
  GtkShell(AppConfig config, std::vector<std::string> args, Dispatcher& dispatcher);
  ~GtkShell() override;

  // Builds and runs the application until its window closes or SIGTERM, SIGINT or SIGHUP ends it as
  // the close does; returns its exit status (0 for a start handed to the running instance), with which
  // the program ends by exit_program (shell/program_end.hpp). Ends the process with code 101 when the
  // shell cannot be built or set-up fails.
  int run(int argc, char** argv);

  void post_ui(std::function<void()> fn) override { loop_.post(std::move(fn)); }
  bool on_ui_thread() const override { return loop_.on_ui_thread(); }
  void emit(const std::string& event, const Json& payload) override;
  bool main_window_exists() override { return window_.exists(); }
  void present_main_window() override { window_.present(); }
  Status open_url(const std::string& url) override;
  WebViewHost* web_views() override { return &web_views_; }

 private:
  struct Callbacks;
  // This start's own command line, or one handed over.
  int on_command_line(GApplicationCommandLine* command_line);
  void create_main_window();
  // The page scripts of the view: the bridge for the app page's top frame, with its message handler.
  WebKitUserContentManager* bridge_content();
  void page_committed();
  // The bridge of the page shown now (null: none); the one before is detached, with what its page opened.
  void replace_bridge(std::shared_ptr<Bridge> next);
  void main_window_closed();
  // A signal's end: the window closes as the user's close does, and the application ends.
  void end_as_closed();
  // Runs the page's receive function on one message; the share is dropped once it has run.
  void send_to_page(const std::string& text, BacklogShare share);
  bool shows_app_origin() const;

  AppConfig config_;
  Dispatcher& dispatcher_;
  GlibUiLoop loop_;
  std::string key_;  // carried by the messages of the app page's top frame
  GtkApplication* app_ = nullptr;
  MainWindow window_;
  WebKitWebView* view_ = nullptr;  // the interface's view, inside the window
  bool automation_ = false;        // started with the test switch: WebDriver may drive the view
  GtkChildViews child_views_;
  WebViewRegistry web_views_;
  Guarded<std::shared_ptr<Bridge>> bridge_;
};

}  // namespace sk
