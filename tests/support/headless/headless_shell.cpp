/*
 * Runs the application's commands without a window. Work posted from any thread goes into a queue
 * that one interface thread drains, and commands, the start-up hook and run_on_ui() all pass
 * through it, while the calling test blocks on a promise for the outcome. What the core emits or
 * sends on a channel is recorded under a lock and announced on a condition variable, so tests can
 * wait for it. The queue and the records have separate mutexes.
 */
#include "support/headless/headless_shell.hpp"

#include <future>
#include <utility>

#include "app/commands.hpp"
#include "app/startup.hpp"
#include "config/app_config.hpp"
#include "lib/base64.hpp"

namespace sk {

void RecordingChannel::send(const Json& message) {
  {
    std::lock_guard lk(mutex_);
    if (!reading_) {
      // The backlog counts the length of the compact text; the same sum is kept in unread_bytes_
      // so that read_again() takes off exactly what was added.
      size_t n = json::dump_compact(message).size();
      unread_.push_back(message);
      unread_bytes_ += n;
      backlog_.add(n);
      return;
    }
    messages_.push_back(message);
  }
  cv_.notify_all();
}

void RecordingChannel::stop_reading() {
  std::lock_guard lk(mutex_);
  reading_ = false;
}

void RecordingChannel::read_again() {
  size_t n = 0;
  {
    std::lock_guard lk(mutex_);
    reading_ = true;
    for (auto& m : unread_) messages_.push_back(std::move(m));
    unread_.clear();
    n = std::exchange(unread_bytes_, 0);
  }
  cv_.notify_all();
  // Taken off after mutex_ is released, so anything this sets off can send on the channel again
  // without locking against itself.
  backlog_.take(n);
}

void RecordingChannel::send_bytes(std::vector<uint8_t> bytes) {
  {
    std::lock_guard lk(mutex_);
    // Kept twice: as base64 among the messages, which preserves its place in their order, and raw
    // for byte_messages().
    Json m = Json::object();
    m["bytes"] = base64_encode(bytes);
    messages_.push_back(std::move(m));
    bytes_.push_back(std::move(bytes));
  }
  cv_.notify_all();
}

std::vector<Json> RecordingChannel::messages() const {
  std::lock_guard lk(mutex_);
  return messages_;
}

std::vector<Json> RecordingChannel::unread_messages() const {
  std::lock_guard lk(mutex_);
  return unread_;
}

std::vector<std::vector<uint8_t>> RecordingChannel::byte_messages() const {
  std::lock_guard lk(mutex_);
  return bytes_;
}

bool RecordingChannel::wait_for(const std::function<bool(const std::vector<Json>&)>& pred,
                                std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mutex_);
  // `pred` runs with mutex_ held, so it must look only at the list it is given; calling messages()
  // from it would deadlock.
  return cv_.wait_for(lk, timeout, [&] { return pred(messages_); });
}

HeadlessShell::HeadlessShell(std::filesystem::path data_root, std::filesystem::path home, std::vector<std::string> args)
    : XdgShell(AppConfig{}.identifier, std::move(args),
               FixedFolders{std::move(data_root), std::move(home), "/usr/bin/velmora"}) {
  register_all_commands(dispatcher_);
  std::promise<std::thread::id> started;
  auto fut = started.get_future();
  ui_ = std::thread([this, &started] {
    started.set_value(std::this_thread::get_id());
    std::unique_lock lk(mutex_);
    while (!stop_) {
      cv_.wait(lk, [this] { return wake_ || stop_; });
      // Cleared before draining, under the lock: a post that arrives during the drain sets it
      // again and the next wait returns at once. The lock is dropped for the drain because queued
      // work may itself call post_ui().
      wake_ = false;
      lk.unlock();
      queue_.drain();
      lk.lock();
    }
  });
  // Blocks until the thread has given its id, so on_ui_thread() answers correctly before
  // set_shell() makes the shell reachable.
  ui_id_ = fut.get();
  set_shell(this);
}

// A poster on another thread (a task's reply) may still be calling on the shell when the test ends:
// unsetting it first waits for such calls and lets no new one start, before anything goes.
HeadlessShell::~HeadlessShell() {
  unset_shell(this);
  {
    std::lock_guard lk(mutex_);
    // A thread waiting at this moment wakes, drains once more and leaves; one in the middle of a
    // drain leaves after it.
    stop_ = true;
    cv_.notify_all();
  }
  ui_.join();
}

void HeadlessShell::post_ui(std::function<void()> fn) {
  std::lock_guard lk(mutex_);
  queue_.push(std::move(fn));
  wake_ = true;
  cv_.notify_all();
}

bool HeadlessShell::on_ui_thread() const { return std::this_thread::get_id() == ui_id_; }

void HeadlessShell::emit(const std::string& event, const Json& payload) {
  {
    std::lock_guard lk(rec_mutex_);
    events_.push_back({event, payload});
  }
  rec_cv_.notify_all();
}

Status HeadlessShell::open_url(const std::string& url) {
  std::lock_guard lk(rec_mutex_);
  urls_.push_back(url);
  return {};
}

std::vector<std::string> HeadlessShell::opened_urls() const {
  std::lock_guard lk(rec_mutex_);
  return urls_;
}

void HeadlessShell::run_on_ui(const std::function<void()>& fn) {
  // On the interface thread itself, posting and waiting would block the very thread that has to
  // drain the queue.
  if (on_ui_thread()) {
    fn();
    return;
  }
  std::promise<void> done;
  post_ui([&] {
    run_guarded(fn);
    done.set_value();
  });
  // There is no time limit here. The posted lambda refers to `fn` and `done` on this stack, so
  // returning earlier would leave it dangling references.
  done.get_future().wait();
}

Status HeadlessShell::run_setup() {
  Status r;
  run_on_ui([&] { r = setup(*this); });
  return r;
}

std::shared_ptr<RecordingChannel> HeadlessShell::channel(uint32_t k) {
  std::lock_guard lk(rec_mutex_);
  // Created on first request from either side, so a test may fetch channel K before or after the
  // command that uses it and gets the same object.
  auto& c = channels_[k];
  if (!c) c = std::make_shared<RecordingChannel>();
  return c;
}

CmdResult HeadlessShell::invoke(const std::string& cmd, Json args, std::chrono::milliseconds timeout) {
  std::vector<std::pair<std::string, Json>> calls;
  calls.emplace_back(cmd, std::move(args));
  return invoke_batch(std::move(calls), timeout).front();
}

// The arguments move all the way into the dispatcher, as a page's parsed message does: a copy left
// behind would keep a secret they carry in freed memory.
std::vector<CmdResult> HeadlessShell::invoke_batch(std::vector<std::pair<std::string, Json>> calls,
                                                   std::chrono::milliseconds timeout) {
  std::vector<std::shared_ptr<std::promise<CmdResult>>> promises;
  // Shared with the reply callbacks, so an answer that comes after the wait below has given up
  // still has a live promise to settle.
  for (size_t i = 0; i < calls.size(); ++i) promises.push_back(std::make_shared<std::promise<CmdResult>>());
  auto batch = std::make_shared<std::vector<std::pair<std::string, Json>>>(std::move(calls));
  post_ui([this, batch, promises] {
    for (size_t i = 0; i < batch->size(); ++i) {
      auto& [cmd, args] = (*batch)[i];
      auto promise = promises[i];
      auto reply = [promise](CmdResult r) {
        // An answer written as text reaches the test as the value the page reads from it.
        if (const auto* text = r ? written_answer_text(*r) : nullptr) {
          auto value = json::parse_lenient(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
          if (value) r = std::move(*value);
          else r = tl::unexpected("test: the written answer is not JSON: " + value.error());
        }
        promise->set_value(std::move(r));
      };
      auto channels = [this](const Json& ref) -> PageChannelPtr { return channel(uint32_t(ref["__channel"].get<uint64_t>())); };
      Invocation inv(cmd, std::move(args), "main", reply, channels);
      // A false return means no handler took the command, so the promise is settled here or the
      // test would wait out the whole timeout.
      if (!dispatcher_.invoke(std::move(inv))) promise->set_value(tl::unexpected(command_not_found_text(cmd)));
    }
  });
  // One deadline covers the whole batch: with 120 s, if the first answer takes 100 s the second
  // has 20 s left. Answers already there when it passes are still collected.
  auto until = std::chrono::steady_clock::now() + timeout;
  std::vector<CmdResult> out;
  for (auto& promise : promises) {
    auto fut = promise->get_future();
    if (fut.wait_until(until) != std::future_status::ready) out.push_back(tl::unexpected(std::string("test: no answer in time")));
    else out.push_back(fut.get());
  }
  return out;
}

std::vector<RecordedEvent> HeadlessShell::events() const {
  std::lock_guard lk(rec_mutex_);
  return events_;
}

bool HeadlessShell::wait_event(const std::string& name, std::chrono::milliseconds timeout, RecordedEvent* out,
                               size_t skip) {
  std::unique_lock lk(rec_mutex_);
  // `seen` goes up only for events of this name, so skip = 1 waits for the second one. Earlier
  // events count too, since the whole record is searched on each wake.
  bool ok = rec_cv_.wait_for(lk, timeout, [&] {
    size_t seen = 0;
    for (auto& e : events_)
      if (e.event == name && seen++ == skip) return true;
    return false;
  });
  // The lock has been held since the predicate succeeded, so this second search finds the same
  // event.
  if (ok && out) {
    size_t seen = 0;
    for (auto& e : events_)
      if (e.event == name && seen++ == skip) {
        *out = e;
        break;
      }
  }
  return ok;
}

}  // namespace sk
