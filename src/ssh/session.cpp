/*
 * Opens a shell on an SSH connection and keeps it running as a detached task. ssh_open connects,
 * gets a terminal and a shell, registers an entry in the app's session map and spawns
 * ssh_session_task. From then on send_to_session pushes typing, sizes and closes through that
 * entry into the input queue, while SessionSink turns the channel's callbacks into items of the
 * output queue. Both queues share one doorbell, on which the task sleeps when they are empty. Once
 * either side ends, the task tears down what hangs on the connection and reports the end to the
 * page.
 */
#include "ssh/session.hpp"

#include <random>
#include <variant>

#include "lib/async_queue.hpp"
#include "ssh/client.hpp"
#include "ssh/connect.hpp"
#include "state/app_state.hpp"

namespace sk {

using SessionMap = std::unordered_map<std::string, std::shared_ptr<TerminalSession>>;

namespace json {

// The chain only names the fields and their targets; v first comes in at read(v), so the record is
// filled there and returned only if that gave no error.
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

// One instance for the whole process, made at the first call and returned by reference so that
// hooks can be set on it. A hook left unset is skipped, as its callers test it first.
SessionHooks& session_hooks() {
  static SessionHooks hooks;
  return hooks;
}

// The lookup and the push both happen inside with(), so the entry can't be taken out of the map
// between them. False means that no usable entry is there or that its send refused the message.
bool send_to_session(const std::string& session_id, SessionMsg msg) {
  auto state = app_state_ptr();
  return state->terminal_sessions.with([&](SessionMap& map) {
    auto it = map.find(session_id);
    if (it == map.end() || !it->second || !it->second->send) return false;
    return it->second->send(std::move(msg));
  });
}

namespace {

// What the channel delivers, as the session task takes it.
struct ChannelItem {
  enum class Kind { Data, ExitStatus, Closed };
  Kind kind = Kind::Data;
  std::vector<uint8_t> data;
  uint32_t code = 0;
};

class SessionSink final : public ChannelSink {
 public:
  explicit SessionSink(std::shared_ptr<Doorbell> bell) : items(std::make_shared<AsyncQueue<ChannelItem>>(std::move(bell))) {}
  // Copies the bytes, so the queued item doesn't depend on the caller's buffer.
  bool on_data(const uint8_t* data, size_t len, bool) override {
    items->push(ChannelItem{ChannelItem::Kind::Data, std::vector<uint8_t>(data, data + len), 0});
    return true;
  }
  void on_exit_status(uint32_t code) override { items->push(ChannelItem{ChannelItem::Kind::ExitStatus, {}, code}); }
  void on_closed() override {
    // Pushed before the queue closes: the session task ends on this item and doesn't test the
    // output queue for being finished.
    items->push(ChannelItem{ChannelItem::Kind::Closed, {}, 0});
    items->close();
  }
  std::shared_ptr<AsyncQueue<ChannelItem>> items;
};

// The only sender of an SSH session's queue: when the map entry that holds it is dropped, the queue
// closes and the session ends as if closed.
struct InputSender {
  std::shared_ptr<AsyncQueue<SessionMsg>> queue;
  ~InputSender() { queue->close(); }
};

struct SessionTask {
  std::string session_id;
  // Tells this session's map entry from a later one under the same id.
  uint64_t serial = 0;
  std::shared_ptr<SshClient> client;
  std::shared_ptr<SshChannel> channel;
  std::shared_ptr<AsyncQueue<SessionMsg>> input;
  std::shared_ptr<AsyncQueue<ChannelItem>> output;
  std::shared_ptr<Doorbell> bell;
  ChannelPtr events;
  // Stays empty unless a write to the channel fails.
  std::optional<std::string> reason;
  std::optional<uint32_t> code;
};

uint32_t at_least_one(uint32_t v) { return v == 0 ? 1 : v; }

Task<void> ssh_session_task(std::shared_ptr<SessionTask> t) {
  std::minstd_rand rng(std::random_device{}());
  for (;;) {
    // A coin toss each round decides which queue is tried first, so a flood on one side can't
    // starve the other. With input_first false, k = 0 tries the output and k = 1 the input.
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
            // Setting progressed too stops the inner loop, so the output isn't tried after the
            // channel was closed.
            progressed = end = true;
          }
          continue;
        }
        progressed = true;
        switch (msg->kind) {
          case SessionMsg::Kind::Data: {
            // The loop waits here until the write is done, which keeps typed data in order.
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
        auto item = t->output->try_pop();
        if (!item) continue;
        progressed = true;
        switch (item->kind) {
          case ChannelItem::Kind::Data: {
            if (t->events) ssh_event_serialize(*t->events, SessionEvent::output(item->data));
            break;
          }
          case ChannelItem::Kind::ExitStatus:
            // Only kept for the closing event; the loop goes on, since output may still follow
            // until Closed comes.
            t->code = item->code;
            break;
          case ChannelItem::Kind::Closed:
            end = true;
            break;
        }
      }
    }
    if (end) break;
    // Reached only when both queues were found empty in this round.
    if (!progressed) co_await t->bell->wait();
  }

  // Teardown.
  auto& hooks = session_hooks();
  // Tunnels and files go first because they use the client that is disconnected below.
  if (hooks.stop_tunnels) co_await hooks.stop_tunnels(t->session_id);
  if (hooks.close_files) co_await hooks.close_files(t->session_id, t->client);
  {
    // Only our own entry: a later session opened under the same id is left alone.
    std::shared_ptr<TerminalSession> removed;
    auto state = app_state_ptr();
    state->terminal_sessions.with([&](SessionMap& map) {
      auto it = map.find(t->session_id);
      // If this task has serial 4 and a newer session put serial 5 under the id, the test fails
      // and the newer entry stays.
      if (it != map.end() && it->second && it->second->serial == t->serial) {
        removed = std::move(it->second);
        map.erase(it);
      }
    });
    removed.reset();  // outside the lock: dropping it closes the input queue
  }
  co_await ssh_disconnect(t->client);
  if (t->events) ssh_event_serialize(*t->events, SessionEvent::closed(t->reason, t->code));
  t->channel.reset();
  t->client.reset();
  t->events.reset();
}

}  // namespace

// Every failure up to the shell request returns before the map is touched, so a session already
// under this id keeps running.
Task<Status> ssh_open(SshOpenArgs args, ChannelPtr on_event) {
  auto connected = co_await ssh_connect(args.connection, std::move(args.secret));
  // Moving from it may leave an emptied value in args, which lives as long as this coroutine.
  args.secret.reset();
  if (!connected) co_return fail(connected.error());
  std::shared_ptr<SshClient> client = *connected;

  auto bell = std::make_shared<Doorbell>();
  auto sink = std::make_shared<SessionSink>(bell);
  auto opened = co_await client->open_session(sink);
  if (!opened) co_return fail(opened.error());
  std::shared_ptr<SshChannel> channel = *opened;
  auto pty = co_await channel->request_pty("xterm-256color", at_least_one(args.cols), at_least_one(args.rows));
  if (!pty) co_return fail(pty.error());
  auto shell_ok = co_await channel->request_shell();
  if (!shell_ok) co_return fail(shell_ok.error());

  auto input = std::make_shared<AsyncQueue<SessionMsg>>(bell);
  auto sender = std::make_shared<InputSender>();
  sender->queue = input;
  auto entry = std::make_shared<TerminalSession>();
  entry->serial = next_session_serial();
  entry->send = [sender](SessionMsg m) { return sender->queue->push(std::move(m)); };
  entry->ssh = client;
  uint64_t serial = entry->serial;
  // Leaves the entry's send function as the sender's only holder; otherwise dropping the entry
  // would not close the queue while this coroutine still runs.
  sender.reset();
  {
    std::shared_ptr<TerminalSession> replaced;
    auto state = app_state_ptr();
    state->terminal_sessions.with([&](SessionMap& map) {
      // Creates an empty slot for a new id, in which case replaced stays null.
      auto& slot = map[args.session_id];
      replaced = std::move(slot);
      slot = std::move(entry);
    });
    replaced.reset();  // an older SSH session under this id ends as if closed
  }

  auto& hooks = session_hooks();
  if (hooks.start_tunnels && !args.tunnels.empty())
    co_await hooks.start_tunnels(std::move(args.tunnels), client, args.session_id);

  auto task = std::make_shared<SessionTask>();
  task->session_id = args.session_id;
  task->serial = serial;
  task->client = std::move(client);
  task->channel = std::move(channel);
  task->input = std::move(input);
  // Whatever the shell has printed since it started already waits here, and input sent since the
  // registration waits in its own queue.
  task->output = sink->items;
  task->bell = std::move(bell);
  task->events = std::move(on_event);
  spawn_task(ssh_session_task(std::move(task)));
  co_return Status{};
}

}  // namespace sk
