// An in-process shell for tests: its own interface thread, recorded events and channel messages,
// and a synchronous way to invoke commands.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dispatch/dispatcher.hpp"
#include "lib/backlog.hpp"
#include "port/shell.hpp"
#include "shell/ui_queue.hpp"
#include "shell/xdg_shell.hpp"

namespace sk {

// A channel that records what the core sends on it. It stands for a page that reads at once, or, between
// stop_reading() and read_again(), for one that reads nothing: what comes meanwhile counts as its
// backlog (in bytes of message text) and is recorded, in order, when it reads again.
class RecordingChannel final : public PageChannel {
 public:
  void send(const Json& message) override;
  void send_bytes(std::vector<uint8_t> bytes) override;
  size_t backlog() const override { return backlog_.size(); }
  void when_backlog_at_most(size_t level, std::function<void()> fn) override {
    backlog_.when_at_most(level, std::move(fn));
  }
  void stop_reading();
  void read_again();
  // Copies of the messages so far (byte messages appear as {"bytes": base64}).
  std::vector<Json> messages() const;
  // Copies of the messages sent since stop_reading() and not read yet.
  std::vector<Json> unread_messages() const;
  std::vector<std::vector<uint8_t>> byte_messages() const;
  // Waits until pred(messages) holds or the time passes; returns whether it held.
  bool wait_for(const std::function<bool(const std::vector<Json>&)>& pred,
                std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<Json> messages_;
  std::vector<std::vector<uint8_t>> bytes_;
  bool reading_ = true;
  std::vector<Json> unread_;
  size_t unread_bytes_ = 0;
  Backlog backlog_;
};

struct RecordedEvent {
  std::string event;
  Json payload;
};

class HeadlessShell final : public XdgShell {
 public:
  // `data_root` stands in for the user's application-data folder (the data directory is
  // data_root / "com.skarvel.app"); `home` for the home folder (desktop: home / "Desktop");
  // the program is /usr/bin/velmora.
  HeadlessShell(std::filesystem::path data_root, std::filesystem::path home, std::vector<std::string> args = {"velmora"});
  ~HeadlessShell() override;

  void post_ui(std::function<void()> fn) override;
  bool on_ui_thread() const override;
  void emit(const std::string& event, const Json& payload) override;
  bool main_window_exists() override { return true; }
  void present_main_window() override { ++present_count_; }
  Status open_url(const std::string& url) override;
  WebViewHost* web_views() override { return web_views_; }
  void set_web_views(WebViewHost* w) { web_views_ = w; }

  // Runs the start-up hook on the interface thread.
  Status run_setup();

  // Invokes a command as the page would and waits for its answer. Channel arguments
  // ({"__channel": K}) become RecordingChannels, reachable through channel(K).
  CmdResult invoke(const std::string& cmd, Json args = Json::object(),
                   std::chrono::milliseconds timeout = std::chrono::seconds(120));
  // Invokes the commands one after the other in one turn of the interface thread, as the page's
  // messages of one write are, and waits for every answer (in the same order).
  std::vector<CmdResult> invoke_batch(std::vector<std::pair<std::string, Json>> calls,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(120));
  std::shared_ptr<RecordingChannel> channel(uint32_t k);

  std::vector<RecordedEvent> events() const;
  bool wait_event(const std::string& name, std::chrono::milliseconds timeout, RecordedEvent* out = nullptr,
                  size_t skip = 0);
  int present_count() const { return present_count_; }
  std::vector<std::string> opened_urls() const;

  // Runs fn on the interface thread and waits for it.
  void run_on_ui(const std::function<void()>& fn);

  Dispatcher& dispatcher() { return dispatcher_; }

 private:
  Dispatcher dispatcher_;
  UiQueue queue_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool wake_ = false, stop_ = false;
  std::thread ui_;
  std::thread::id ui_id_;
  mutable std::mutex rec_mutex_;
  std::condition_variable_any rec_cv_;
  std::vector<RecordedEvent> events_;
  std::map<uint32_t, std::shared_ptr<RecordingChannel>> channels_;
  std::vector<std::string> urls_;
  std::atomic<int> present_count_{0};
  WebViewHost* web_views_ = nullptr;
};

}  // namespace sk
