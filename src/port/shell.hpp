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
  // Sends one message given as its JSON text, for a sender that writes its messages in place (a
  // session's output): `compose` appends the text of one JSON value to the string it is handed, which
  // may already hold the channel's own framing; `size` is about as long as that text will be. The
  // message is the same as send() of the parsed value; this default parses it and calls send().
  virtual void send_composed(size_t size, const std::function<void(std::string&)>& compose);

  // Back-pressure for a sender that can wait (a session's output): the bytes sent on this channel that
  // the page has not taken yet, and a call once that falls to `level` (at once, on the calling
  // thread, when it already has; otherwise on any thread). A channel that does not count has none.
  virtual size_t backlog() const { return 0; }
  virtual void when_backlog_at_most(size_t level, std::function<void()> fn) { fn(); }
};
using PageChannelPtr = std::shared_ptr<PageChannel>;

// Placement of a child web view, in logical pixels of the main window's client area (origin at its
// top-left corner). Sizes below 1 are the core's to avoid; the shell applies what it is given.
struct ViewBounds {
  double x = 0, y = 0, width = 1, height = 1;
};

// What a child web view reports, on the interface thread, while it exists.
struct WebViewHandlers {
  // A page load started (loading true) or finished (false), with the page's address.
  std::function<void(const std::string& url, bool loading)> page_load;
  // The document's title changed (it can be empty).
  std::function<void(const std::string& title)> title_changed;
  // The page asked for a new window with this address. The shell never opens one.
  std::function<void(const std::string& url)> new_window;
};

struct WebViewRequest {
  std::string label;
  std::string url;  // http or https, already checked
  ViewBounds bounds;
  // Set: the view runs in the profile that accepts invalid server certificates, whose data lives in
  // this folder (the shell creates it); unset: the shell's default profile.
  std::optional<std::filesystem::path> insecure_profile_dir;
  WebViewHandlers handlers;
};

// Child web views of the main window (embedded pages), registered under their labels. They never
// reach the bridge. Every call may come from any thread: the shell carries the operations out on
// the interface thread in the order asked and returns once they are handed over, except creation,
// which answers its outcome through `done` (on the interface thread).
// The refusal of a creation whose label was closed before the view was made.
inline constexpr const char* kWebViewClosedWhileMade = "a página foi fechada enquanto era criada";

class WebViewHost {
 public:
  virtual ~WebViewHost() = default;
  virtual void create(WebViewRequest request, std::function<void(Status)> done) = 0;
  // Whether a view is registered under the label (from its creation until its close is asked).
  virtual bool exists(const std::string& label) = 0;
  virtual Status set_bounds(const std::string& label, ViewBounds bounds) = 0;
  // A hidden view keeps its page and history.
  virtual Status set_visible(const std::string& label, bool visible) = 0;
  virtual Status navigate(const std::string& label, const std::string& url) = 0;
  // Hands a script to the page; nothing comes back.
  virtual Status eval_script(const std::string& label, const std::string& script) = 0;
  virtual Status reload(const std::string& label) = 0;
  // Takes the label out of the registry at once, also while its view is being made; the view itself
  // goes on the interface thread.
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

  // Opening an address with the system: only http, https, mailto and tel addresses, checked here.
  virtual Status open_url(const std::string& url) = 0;

  // Child web views; null where the shell has none.
  virtual WebViewHost* web_views() { return nullptr; }
};

// The shell the process runs under; set once by the shell implementation before commands run.
// shell() is for the shell's own interface thread; other threads reach it through with_shell().
Shell& shell();
void set_shell(Shell* s);
bool has_shell();
// Clears the shell the process runs under when it is `s` (a shell going away leaves another alone),
// and returns once the calls made on it through with_shell() have ended: a shell that unsets itself
// first thing as it goes is never called into while it is taken apart. Never called inside
// with_shell().
void unset_shell(Shell* s);

namespace shell_access {
Shell* enter();
void leave();
}  // namespace shell_access

// Runs fn(shell) when there is a shell; false when there is none (fn not run). The shell is not unset
// while fn runs, so fn should only hand work over (post, emit, read a setting), never wait.
template <class F>
bool with_shell(F&& fn) {
  Shell* s = shell_access::enter();
  if (!s) return false;
  struct Leave {
    ~Leave() { shell_access::leave(); }
  } leave;
  fn(*s);
  return true;
}

}  // namespace sk
