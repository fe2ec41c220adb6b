// The development host: serves the embedded interface and the bridge over HTTP + WebSocket on
// 127.0.0.1, so the interface runs in a browser against the real core. Every bridge connection must
// carry the random token of the printed address and come from the host's own origin.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <libsoup/soup.h>

#include "dispatch/dispatcher.hpp"
#include "config/app_config.hpp"
#include "lib/guarded.hpp"
#include "shell/bridge.hpp"
#include "shell/devhost/http_gate.hpp"
#include "shell/devhost/page_socket.hpp"
#include "shell/devhost/standins.hpp"
#include "shell/glib_ui.hpp"
#include "shell/xdg_shell.hpp"

namespace sk {

class DevHost final : public XdgShell {
 public:
  // Must be made on the main thread, which becomes the interface thread.
  DevHost(AppConfig config, std::vector<std::string> args, Dispatcher& dispatcher);
  ~DevHost() override;

  // Runs the start-up hook, listens on 127.0.0.1:port (0: a free port), prints the ready line and
  // serves until SIGTERM, SIGINT or SIGHUP; the page is then detached. Returns the exit status, with
  // which the program ends by exit_program (shell/program_end.hpp).
  int run(uint16_t port);

  void post_ui(std::function<void()> fn) override { loop_.post(std::move(fn)); }
  bool on_ui_thread() const override { return loop_.on_ui_thread(); }
  void emit(const std::string& event, const Json& payload) override;
  bool main_window_exists() override { return false; }
  void present_main_window() override {}
  Status open_url(const std::string& url) override;
  // Embedded pages are native views of the desktop window: the devhost refuses to open them.
  WebViewHost* web_views() override;

 private:
  struct Callbacks;
  struct Connection;
  bool token_matches(const char* token) const;
  // A page's bridge connection, upgraded: it becomes the page connected now.
  void page_connected(GIOStream* stream, GSocket* socket);
  // The connection's bridge ends; it is no longer the page connected now.
  void release_page(const std::shared_ptr<Connection>& c);
  void serve_file(SoupServerMessage* msg, const char* path);

  AppConfig config_;
  Dispatcher& dispatcher_;
  GlibUiLoop loop_;
  std::string token_;
  std::string origin_;
  SoupServer* server_ = nullptr;
  std::unique_ptr<HttpGate> gate_;
  GMainLoop* main_loop_ = nullptr;
  Guarded<std::vector<std::shared_ptr<Bridge>>> bridges_;
  std::optional<DevhostStandins> standins_;  // only when the tests ask for them
  // The page connected now (interface thread only).
  std::shared_ptr<Connection> page_;
};

// The index page with the bridge's transport configuration placed first in its head.
std::string devhost_index_page(const std::string& page);
inline constexpr const char* kDevhostTransportPath = "/__skarvel/transport.js";
// The text behind the shell's prefix with which web_open is refused.
inline constexpr const char* kDevhostWebViewsRefused =
    "o devhost não mostra páginas embutidas: elas só abrem na janela do programa";

}  // namespace sk
