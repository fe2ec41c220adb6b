#include "ssh/terminal.hpp"

#include <algorithm>
#include <atomic>
#include <random>
#include <variant>

#include "lib/guarded.hpp"
#include "lib/mailbox.hpp"
#include "ssh/cancellable.hpp"
#include "ssh/client.hpp"
#include "state/app_state.hpp"

namespace sk {

namespace json {

JResult<SshOpenArgs> read_ssh_open_args(const Json& v) {
  SshOpenArgs a;
  auto tunnels = [](const Json& t) { return read_vec(t, read_tunnel); };
  Record r("struct SshOpenArgs");
  r.required("sessionId", a.session_id, read_string)
      .required("connection", a.connection, read_connection_node)
      .defaulted("tunnels", a.tunnels, tunnels)
      .required("cols", a.cols, read_u32)
      .required("rows", a.rows, read_u32)
      .optional("secret", a.secret, read_secret);
  if (auto e = r.read(v)) return jfail(*e);
  return a;
}

}  // namespace json

SessionHooks& session_hooks() {
  static SessionHooks hooks;
  return hooks;
}

bool send_to_session(const std::string& session_id, SessionMsg msg) {
  auto state = app_state_ptr();
  auto entry = state->terminal_sessions.find(session_id);
  if (!entry || !entry->send) return false;
  return entry->send(std::move(msg));
}

namespace {

// What the channel delivers, as the session task takes it.
struct SshChannelEvent {
  enum class Kind { Data, ExitStatus, Lost, Closed };
  Kind kind = Kind::Data;
  std::vector<uint8_t> data;
  uint32_t code = 0;
  std::string reason;  // Lost: why the connection ended
};

// Output waits in two bounded places on its way to the page: here, between the owner thread and the
// session task, and in the page channel's backlog. When the page lags, the task stops taking output,
// this queue fills, the sink refuses data and the connection stops widening the server's window.
constexpr size_t kQueuedHighWater = 1u << 20;  // the sink refuses more while this much is queued
constexpr size_t kQueuedLowWater = 256u << 10;  // the channel is resumed below this
constexpr size_t kPageHighWater = 2u << 20;     // no more output is sent while the page has this much unsent
constexpr size_t kPageLowWater = 512u << 10;    // sending goes on once the backlog is down to this

class TerminalSink final : public SshChannelSink {
 public:
  explicit TerminalSink(std::shared_ptr<Wakeup> wakeup) : items(make_mailbox<SshChannelEvent>(std::move(wakeup))) {}
  bool on_data(const uint8_t* data, size_t len, bool) override {
    bool taken = queued_.with([&](Queued& q) {
      if (q.bytes >= kQueuedHighWater) {
        q.refused = true;
        return false;
      }
      q.bytes += len;
      return true;
    });
    if (taken) items->push(SshChannelEvent{SshChannelEvent::Kind::Data, std::vector<uint8_t>(data, data + len), 0, {}});
    return taken;
  }
  void on_exit_status(uint32_t code) override { items->push(SshChannelEvent{SshChannelEvent::Kind::ExitStatus, {}, code, {}}); }
  void on_connection_lost(const AppError& why) override {
    items->push(SshChannelEvent{SshChannelEvent::Kind::Lost, {}, 0, why.display()});
  }
  void on_closed() override {
    items->push(SshChannelEvent{SshChannelEvent::Kind::Closed, {}, 0, {}});
    items->close();
  }
  // The session task took n bytes of data out of the queue; true when the channel must be resumed.
  bool taken(size_t n) {
    return queued_.with([&](Queued& q) {
      q.bytes -= std::min(n, q.bytes);
      if (!q.refused || q.bytes >= kQueuedLowWater) return false;
      q.refused = false;
      return true;
    });
  }
  std::shared_ptr<Mailbox<SshChannelEvent>> items;

 private:
  struct Queued {
    size_t bytes = 0;
    bool refused = false;
  };
  Guarded<Queued> queued_;
};

struct SessionTask {
  std::string session_id;
  std::weak_ptr<TerminalSession> own;  // the session's map entry
  std::shared_ptr<SshClient> client;
  std::shared_ptr<SshChannel> channel;
  std::shared_ptr<Mailbox<SessionMsg>> input;
  std::shared_ptr<TerminalSink> sink;
  std::shared_ptr<Mailbox<SshChannelEvent>> output;
  std::shared_ptr<Wakeup> wakeup;  // shared by input and output (and the page's room, while awaited)
  std::atomic<bool> awaiting_page{false};  // a call for room in the page channel is registered
  PageChannelPtr events;
  std::optional<std::string> reason;
  std::optional<uint32_t> code;
};

uint32_t at_least_one(uint32_t v) { return v == 0 ? 1 : v; }

Task<void> ssh_session_task(std::shared_ptr<SessionTask> t) {
  std::minstd_rand rng(std::random_device{}());
  for (;;) {
    bool input_first = (rng() & 1) != 0;
    bool progressed = false, end = false;
    for (int k = 0; k < 2 && !progressed; ++k) {
      bool from_input = (k == 0) == input_first;
      if (from_input) {
        auto msg = t->input->try_pop();
        if (!msg) {
          if (t->input->finished()) {
            // The queue closed: the entry was dropped.
            t->channel->close();
            progressed = end = true;
          }
          continue;
        }
        progressed = true;
        switch (msg->kind) {
          case SessionMsg::Kind::Data: {
            auto w = co_await t->channel->write(std::move(msg->data));
            if (!w) {
              t->reason = w.error().display();
              end = true;
            }
            break;
          }
          case SessionMsg::Kind::Resize:
            t->channel->window_change(at_least_one(msg->cols), at_least_one(msg->rows));
            break;
          case SessionMsg::Kind::Close:
            t->channel->close();
            end = true;
            break;
        }
      } else {
        if (t->awaiting_page) continue;
        if (t->events && t->events->backlog() > kPageHighWater) {
          // The page lags: leave the output queued until its channel is down to the low mark.
          t->awaiting_page = true;
          std::weak_ptr<SessionTask> weak = t;
          t->events->when_backlog_at_most(kPageLowWater, [weak] {
            if (auto task = weak.lock()) {
              task->awaiting_page = false;
              task->wakeup->ring();
            }
          });
          continue;
        }
        auto item = t->output->try_pop();
        if (!item) continue;
        progressed = true;
        switch (item->kind) {
          case SshChannelEvent::Kind::Data: {
            if (t->sink->taken(item->data.size())) t->channel->resume();
            if (t->events) ssh_event_serialize(*t->events, SessionEvent::output(item->data));
            break;
          }
          case SshChannelEvent::Kind::ExitStatus:
            t->code = item->code;
            break;
          case SshChannelEvent::Kind::Lost:
            // The connection ended on its own: the end is reported with its reason, never silently.
            if (!t->reason) t->reason = std::move(item->reason);
            break;
          case SshChannelEvent::Kind::Closed:
            end = true;
            break;
        }
      }
    }
    if (end) break;
    if (!progressed) co_await t->wakeup->wait();
  }

  // Teardown.
  auto& hooks = session_hooks();
  if (hooks.stop_tunnels) co_await hooks.stop_tunnels(t->session_id);
  if (hooks.close_files) co_await hooks.close_files(t->session_id, t->client);
  {
    // Only our own entry: a later session opened under the same id is left alone.
    auto state = app_state_ptr();
    auto removed = state->terminal_sessions.remove_if_own(t->session_id, t->own);
    removed.reset();  // outside the lock: dropping it closes the input queue
  }
  co_await ssh_disconnect(t->client);
  if (t->events) ssh_event_serialize(*t->events, SessionEvent::closed(t->reason, t->code));
  t->channel.reset();
  t->client.reset();
  t->events.reset();
}

}  // namespace

namespace {

// The entry of a session still opening: it takes ssh_close (and nothing else, so ssh_write still
// answers "sessão não encontrada") and cancels the opening with it. Removed at every way out, unless
// the running session's entry has taken its place.
struct OpeningEntry {
  std::string id;
  std::shared_ptr<CancelToken> cancel = CancelToken::make();
  std::weak_ptr<TerminalSession> own;

  explicit OpeningEntry(std::string session_id) : id(std::move(session_id)) {
    auto entry = std::make_shared<TerminalSession>();
    entry->send = [token = cancel](SessionMsg m) {
      if (m.kind != SessionMsg::Kind::Close) return false;
      token->cancel();
      return true;
    };
    own = entry;
    // A session already running under the id keeps it until the new one replaces it (step 7).
    app_state_ptr()->terminal_sessions.insert_new(id, std::move(entry));
  }
  ~OpeningEntry() {
    auto removed = app_state_ptr()->terminal_sessions.remove_if_own(id, own);
    removed.reset();
  }
  OpeningEntry(const OpeningEntry&) = delete;
  OpeningEntry& operator=(const OpeningEntry&) = delete;
};

}  // namespace

Task<Status> ssh_open(SshOpenArgs args, PageChannelPtr on_event) {
  OpeningEntry opening(args.session_id);
  auto connected = co_await ssh_connect(args.connection, std::move(args.secret), opening.cancel);
  args.secret.reset();
  if (!connected) co_return fail(connected.error());
  std::shared_ptr<SshClient> client = *connected;

  auto wakeup = std::make_shared<Wakeup>();
  auto sink = std::make_shared<TerminalSink>(wakeup);
  auto open_work = client->open_session(sink);
  auto opened_done = co_await unless_cancelled(std::move(open_work), opening.cancel);
  if (!opened_done) co_return fail_msg(kSshCancelledText);
  auto opened = std::move(*opened_done);
  if (!opened) co_return fail(opened.error());
  std::shared_ptr<SshChannel> channel = *opened;
  auto pty_work = channel->request_pty("xterm-256color", at_least_one(args.cols), at_least_one(args.rows));
  auto pty = co_await unless_cancelled(std::move(pty_work), opening.cancel);
  if (!pty) co_return fail_msg(kSshCancelledText);
  if (!*pty) co_return fail(pty->error());
  auto shell_work = channel->request_shell();
  auto shell_ok = co_await unless_cancelled(std::move(shell_work), opening.cancel);
  if (!shell_ok) co_return fail_msg(kSshCancelledText);
  if (!*shell_ok) co_return fail(shell_ok->error());

  // The entry holds the only sender of the input: when the entry is dropped, the input closes and
  // the session ends as if closed.
  auto input = make_mailbox<SessionMsg>(wakeup);
  auto entry = std::make_shared<TerminalSession>();
  entry->send = [sender = Mailbox<SessionMsg>::Sender(input)](SessionMsg m) { return sender.send(std::move(m)); };
  entry->ssh = client;
  std::weak_ptr<TerminalSession> own = entry;
  {
    auto state = app_state_ptr();
    auto replaced = state->terminal_sessions.insert(args.session_id, std::move(entry));
    replaced.reset();  // an older SSH session under this id ends as if closed
  }
  // A close that came after the last step above reached the opening entry: the session ends at once.
  if (opening.cancel->cancelled()) {
    SessionMsg close;
    close.kind = SessionMsg::Kind::Close;
    input->push(std::move(close));
  }

  auto& hooks = session_hooks();
  if (hooks.start_tunnels && !args.tunnels.empty())
    co_await hooks.start_tunnels(std::move(args.tunnels), client, args.session_id);

  auto task = std::make_shared<SessionTask>();
  task->session_id = args.session_id;
  task->own = std::move(own);
  task->client = std::move(client);
  task->channel = std::move(channel);
  task->input = std::move(input);
  task->output = sink->items;
  task->sink = std::move(sink);
  task->wakeup = std::move(wakeup);
  task->events = std::move(on_event);
  spawn_task(ssh_session_task(std::move(task)));
  co_return Status{};
}

}  // namespace sk
