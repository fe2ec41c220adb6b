// The narrow interface through which the core reaches the desktop shell. Three implementations:
// gtk/ (the desktop window), devhost/ (HTTP + WebSocket on loopback), headless/ (in-process, tests).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/error.hpp"
#include "lib/json.hpp"

namespace sk {

// A per-call message channel created by the page. Messages of one channel reach the page in order.
class PageChannel {
 public:
  virtual ~PageChannel() = default;
  virtual void send(const Json& message) = 0;
  virtual void send_bytes(std::vector<uint8_t> bytes) = 0;

  // Back-pressure for a sender that can wait (a session's output): the bytes sent on this channel that
  // have not yet left for the page, and a call once that falls to `level` (at once, on the calling
  // thread, when it already has; otherwise on any thread). A channel that does not count has none.
  virtual size_t backlog() const { return 0; }
  virtual void when_backlog_at_most(size_t level, std::function<void()> fn) { fn(); }
};
using PageChannelPtr = std::shared_ptr<PageChannel>;

// Placement of a child web view, in CSS pixels relative to the main window's content.
struct ViewBounds {
  double x = 0, y = 0, width = 0, height = 0;
};

// Child web views of the main window (embedded pages). They never reach the bridge.
class WebViewHost {
 public:
  virtual ~WebViewHost() = default;
  virtual Status create(const std::string& label, const std::string& url, ViewBounds bounds, bool ignore_cert_errors,
                        const std::filesystem::path& insecure_profile_dir) = 0;
  virtual bool exists(const std::string& label) = 0;
  virtual Status set_bounds(const std::string& label, ViewBounds bounds) = 0;
  virtual Status set_visible(const std::string& label, bool visible) = 0;
  virtual Status navigate(const std::string& label, const std::string& url) = 0;
  virtual Status go_back(const std::string& label) = 0;
  virtual Status go_forward(const std::string& label) = 0;
  virtual Status reload(const std::string& label) = 0;
  virtual Status close(const std::string& label) = 0;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Runs fn on the interface thread after everything queued before it (one FIFO queue).
  virtual void post_ui(std::function<void()> fn) = 0;
  virtual bool on_ui_thread() const = 0;

  // Emits an application-wide event to every page that listens to it.
  virtual void emit(const std::string& event, const Json& payload) = 0;

  // Paths of the user's folders and of this program.
  virtual Result<std::filesystem::path> app_data_dir() = 0;
  virtual Result<std::filesystem::path> home_dir() = 0;
  virtual Result<std::filesystem::path> desktop_dir() = 0;
  virtual std::filesystem::path executable_path() = 0;

  // The process's own command line, program path first.
  virtual const std::vector<std::string>& process_args() const = 0;

  // The main window: whether it exists; restore, show and focus it (results ignored).
  virtual bool main_window_exists() = 0;
  virtual void present_main_window() = 0;

  // Opening an address with the system (http, https, mailto, tel only).
  virtual Status open_url(const std::string& url) = 0;

  // Child web views; null where the shell has none.
  virtual WebViewHost* web_views() { return nullptr; }
};

// The shell the process runs under; set once by the shell implementation before commands run.
Shell& shell();
void set_shell(Shell* s);
bool has_shell();
// Clears the shell the process runs under when it is `s` (a shell going away leaves another alone).
void unset_shell(Shell* s);

}  // namespace sk
