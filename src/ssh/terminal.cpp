#include "ssh/terminal.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>
#include <span>
#include <utility>
#include <variant>

#include "lib/guarded.hpp"
#include "lib/mailbox.hpp"
#include "ssh/cancellable.hpp"
#include "ssh/client.hpp"
#include "ssh/receive_window.hpp"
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
  if (msg.kind == SessionMsg::Kind::Close) entry->closed = true;
  return entry->send(std::move(msg));
}

namespace {

// Puts the entry under the id unless the one there keeps it (`keeps`); the entry it replaced is
// dropped outside the registry's lock. Whether it was put there.
template <class Keeps>
bool take_session_id(const std::string& id, std::shared_ptr<TerminalSession> entry, Keeps keeps) {
  auto& sessions = app_state_ptr()->terminal_sessions;
  for (;;) {
    auto now = sessions.find(id);
    if (now && keeps(*now)) return false;
    std::shared_ptr<TerminalSession> replaced;
    if (sessions.replace_if(id, now, entry, replaced)) return true;
  }
}

}  // namespace

namespace {

// What the channel delivers besides its output, as the session task takes it.
struct SshChannelEvent {
  enum class Kind { ExitStatus, Lost, Closed };
  Kind kind = Kind::Closed;
  uint32_t code = 0;
  std::string reason;  // Lost: why the connection ended
};

// Output goes from the owner thread straight to the page channel, as one data event for what the
// connection read in one go (up to kPieceBytes); it waits in one bounded place, the page channel's
// backlog. When the page lags, the sink refuses data (the bytes stay with the connection, which stops
// widening the server's window) until the backlog is down to the low mark, then resumes the channel.
// A page that reports what it has drawn paces the output the same way (OutputPacing), and the
// channel's window follows it: what the page has not drawn counts as not read yet, so the server may
// send more only as the page draws (receive_window.hpp). While it is busy drawing, reads are gathered
// into whole pieces.
constexpr size_t kPageHighWater = 2u << 20;  // no more output is sent while the page has this much unsent
constexpr size_t kPageLowWater = 512u << 10;  // sending goes on once the backlog is down to this
constexpr size_t kPieceBytes = 64u << 10;     // the most output gathered into one data event
// Before the page's drawing rate is seen, its channel keeps the narrowed window.
static_assert(OutputPacing::kRefillMin == kNarrowedWidensBelow);

class TerminalSink final : public SshChannelSink, public std::enable_shared_from_this<TerminalSink> {
 public:
  TerminalSink(std::shared_ptr<Wakeup> wakeup, PageChannelPtr events, std::shared_ptr<OutputPacing> pacing)
      : items(make_mailbox<SshChannelEvent>(std::move(wakeup))), events_(std::move(events)),
        pacing_(std::move(pacing)) {}
  // Owner thread, as every callback of the sink. Output sent after the session ended is dropped, so
  // that its "closed" is the last message the page gets.
  size_t on_data(const uint8_t* data, size_t len, bool) override {
    std::lock_guard lk(sending_);
    if (!events_ || sealed_) return len;
    if (events_->backlog() > kPageHighWater) {
      pass_on();
      hold_back();
      return 0;
    }
    // No more than the page's room is taken; the rest waits with the connection until it has drawn.
    const size_t take = std::min(len, pacing_->room());
    if (take > 0) pacing_->sent(take);
    for (size_t at = 0; at < take;) {
      const size_t n = std::min(take - at, kPieceBytes);
      if (gathered_.size() + n > kPieceBytes) pass_on();
      if (n == kPieceBytes) send_output_event(*events_, std::span<const uint8_t>(data + at, n));
      else gathered_.insert(gathered_.end(), data + at, data + at + n);
      at += n;
    }
    if (take < len) {
      pass_on();
      hold_back_until_drawn();
    }
    return take;
  }
  // The end of one turn of reading: what was gathered goes out, unless the page is still busy with
  // earlier output (then it goes once the page has drawn down, or once a piece is full).
  void on_read_pause() override { pass_on_unless_page_busy(); }
  // The page has drawn more (after each of its reports): what was gathered goes out unless it is
  // still busy, and the channel's window follows (one step waiting at a time).
  void drawn_more() {
    pass_on_unless_page_busy();
    if (follow_asked_.exchange(true)) return;
    if (auto channel = resume_.with([](Resume& r) { return r.channel.lock(); })) channel->follow_reader();
    else follow_asked_ = false;
  }
  std::optional<Undealt> undealt() const override {
    follow_asked_ = false;
    auto in_flight = pacing_->in_flight();
    if (!in_flight) return std::nullopt;
    return Undealt{in_flight->undrawn, in_flight->refill};
  }
  void on_eof() override { pass_on_locked(); }
  void on_exit_status(uint32_t code) override {
    pass_on_locked();
    items->push(SshChannelEvent{SshChannelEvent::Kind::ExitStatus, code, {}});
  }
  void on_connection_lost(const AppError& why) override {
    pass_on_locked();
    items->push(SshChannelEvent{SshChannelEvent::Kind::Lost, 0, why.display()});
  }
  void on_closed() override {
    pass_on_locked();
    items->push(SshChannelEvent{SshChannelEvent::Kind::Closed, 0, {}});
    items->close();
  }
  // The session task, before it sends its end: what was gathered goes out, and nothing after it.
  void seal() {
    std::lock_guard lk(sending_);
    pass_on();
    sealed_ = true;
  }
  // The channel to resume after a refusal; set once the channel is open (a refusal before is kept).
  void set_channel(const std::shared_ptr<SshChannel>& channel) {
    bool resume = resume_.with([&](Resume& r) {
      r.channel = channel;
      return std::exchange(r.wanted, false);
    });
    if (resume) channel->resume();
  }
  std::shared_ptr<Mailbox<SshChannelEvent>> items;

 private:
  // Owner thread: the connection keeps the refused bytes and offers them again after resume().
  void hold_back() {
    std::weak_ptr<TerminalSink> weak = weak_from_this();
    events_->when_backlog_at_most(kPageLowWater, [weak] {
      if (auto sink = weak.lock()) sink->caught_up();
    });
  }
  void hold_back_until_drawn() {
    std::weak_ptr<TerminalSink> weak = weak_from_this();
    pacing_->when_room([weak] {
      if (auto sink = weak.lock()) sink->caught_up();
    });
  }
  void caught_up() {
    auto channel = resume_.with([](Resume& r) {
      auto c = r.channel.lock();
      if (!c) r.wanted = true;
      return c;
    });
    if (channel) channel->resume();
  }
  void pass_on_unless_page_busy() {
    std::lock_guard lk(sending_);
    if (!pacing_->page_busy(gathered_.size())) pass_on();
  }
  void pass_on_locked() {
    std::lock_guard lk(sending_);
    pass_on();
  }
  // Sends what was gathered as one data event (with `sending_` held).
  void pass_on() {
    if (gathered_.empty() || sealed_ || !events_) return;
    send_output_event(*events_, gathered_);
    gathered_.clear();
  }
  PageChannelPtr events_;
  std::shared_ptr<OutputPacing> pacing_;
  std::mutex sending_;             // the owner's sends against the session task's seal()
  bool sealed_ = false;
  std::vector<uint8_t> gathered_;
  struct Resume {
    std::weak_ptr<SshChannel> channel;
    bool wanted = false;
  };
  Guarded<Resume> resume_;
  mutable std::atomic<bool> follow_asked_{false};  // a step to follow the page is on its way
};

struct SessionTask {
  std::string session_id;
  std::weak_ptr<TerminalSession> own;  // the session's map entry
  std::shared_ptr<std::atomic<bool>> ending;  // the entry's mark of the teardown
  std::shared_ptr<SshClient> client;
  std::shared_ptr<SshChannel> channel;
  std::shared_ptr<Mailbox<SessionMsg>> input;
  std::shared_ptr<Mailbox<SshChannelEvent>> output;
  std::shared_ptr<TerminalSink> sink;
  std::shared_ptr<Wakeup> wakeup;  // shared by input and the channel's events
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
            auto w = co_await t->channel->write(std::move(msg->data), /*typed=*/true);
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

  // Teardown. Marked first: SFTP that opens on the connection meanwhile finds the mark when it would
  // register, or is registered before its file session closes.
  *t->ending = true;
  auto& hooks = session_hooks();
  if (hooks.stop_tunnels) co_await hooks.stop_tunnels(t->session_id, t->client);
  if (hooks.close_files) co_await hooks.close_files(t->session_id, t->client);
  {
    // Only our own entry: a later session opened under the same id is left alone.
    auto state = app_state_ptr();
    auto removed = state->terminal_sessions.remove_if_own(t->session_id, t->own);
    removed.reset();  // outside the lock: dropping it closes the input queue
  }
  co_await ssh_disconnect(t->client);
  t->sink->seal();
  if (t->events) ssh_event_serialize(*t->events, SessionEvent::closed(t->reason, t->code));
  t->channel.reset();
  t->client.reset();
  t->events.reset();
}

}  // namespace

// The entry of a session still opening, registered when its call came (it may then wait for its
// turn): it takes ssh_close, which cancels the opening, and ssh_resize, whose last size the terminal
// gets; typing still answers "sessão não encontrada". Removed when the opening ends, unless the
// running session's entry has taken its place.
struct TerminalOpening {
  std::string id;
  std::shared_ptr<Opening> registered;
  std::shared_ptr<CancelToken> cancel;
  std::weak_ptr<TerminalSession> own;
  struct Size {
    uint32_t cols = 0, rows = 0;
  };
  std::shared_ptr<Guarded<std::optional<Size>>> size = std::make_shared<Guarded<std::optional<Size>>>();

  explicit TerminalOpening(std::string session_id)
      : id(std::move(session_id)), registered(terminal_openings().begin(id)), cancel(registered->token()) {
    auto entry = std::make_shared<TerminalSession>();
    entry->opening = true;
    entry->send = [token = cancel, size = size](SessionMsg m) {
      switch (m.kind) {
        case SessionMsg::Kind::Close: token->cancel(); return true;
        case SessionMsg::Kind::Resize:
          size->with([&](std::optional<Size>& s) { s = Size{m.cols, m.rows}; });
          return true;
        case SessionMsg::Kind::Data: return false;
      }
      return false;
    };
    own = entry;
    // A session already running or opening under the id keeps it until the new one replaces it,
    // unless it was closed: then this opening is the id's from now on, and a close or a size that
    // comes later is its own.
    take_session_id(id, std::move(entry), [](const TerminalSession& there) { return !there.closed; });
  }
  ~TerminalOpening() {
    auto removed = app_state_ptr()->terminal_sessions.remove_if_own(id, own);
    removed.reset();
  }
  TerminalOpening(const TerminalOpening&) = delete;
  TerminalOpening& operator=(const TerminalOpening&) = delete;

  // The last size asked while opening, taken (at most once each time one was asked).
  std::optional<Size> take_size() {
    return size->with([](std::optional<Size>& s) { return std::exchange(s, std::nullopt); });
  }
};

OpeningRegistry& terminal_openings() {
  // Never destroyed: an opening may still end on a worker thread while the process exits.
  static auto& r = *new OpeningRegistry;
  return r;
}

std::shared_ptr<TerminalOpening> register_terminal_opening(const std::string& session_id) {
  return std::make_shared<TerminalOpening>(session_id);
}

Task<Status> ssh_open(SshOpenArgs args, PageChannelPtr on_event, std::shared_ptr<TerminalOpening> registered) {
  std::shared_ptr<TerminalOpening> kept = registered ? registered : register_terminal_opening(args.session_id);
  TerminalOpening& opening = *kept;
  // Closed while it waited for its turn: nothing connects.
  if (opening.cancel->cancelled()) co_return fail_msg(kSshCancelledText);
  auto connected = co_await ssh_connect(args.connection, std::move(args.secret), opening.cancel);
  args.secret.reset();
  if (!connected) co_return fail(connected.error());
  std::shared_ptr<SshClient> client = *connected;

  // The channel's open and its two requests are bounded by the connect's own deadline.
  const OpeningDeadline& within = client->opening_deadline();
  auto wakeup = std::make_shared<Wakeup>();
  auto pacing = std::make_shared<OutputPacing>();
  auto sink = std::make_shared<TerminalSink>(wakeup, on_event, pacing);
  pacing->on_report([weak = std::weak_ptr<TerminalSink>(sink)] {
    if (auto s = weak.lock()) s->drawn_more();
  });
  auto open_work = client->open_session(sink, within, ReceiveWindow::Narrowed);
  auto opened_done = co_await unless_cancelled(std::move(open_work), opening.cancel);
  if (!opened_done) co_return fail_msg(kSshCancelledText);
  auto opened = std::move(*opened_done);
  if (!opened) co_return fail(opened.error());
  std::shared_ptr<SshChannel> channel = *opened;
  sink->set_channel(channel);
  if (auto asked = opening.take_size()) {
    args.cols = asked->cols;
    args.rows = asked->rows;
  }
  auto pty_work = channel->request_pty("xterm-256color", at_least_one(args.cols), at_least_one(args.rows), within);
  auto pty = co_await unless_cancelled(std::move(pty_work), opening.cancel);
  if (!pty) co_return fail_msg(kSshCancelledText);
  if (!*pty) co_return fail(pty->error());
  auto shell_work = channel->request_shell(within);
  auto shell_ok = co_await unless_cancelled(std::move(shell_work), opening.cancel);
  if (!shell_ok) co_return fail_msg(kSshCancelledText);
  if (!*shell_ok) co_return fail(shell_ok->error());

  // The entry holds the only sender of the input: when the entry is dropped, the input closes and
  // the session ends as if closed. Until the opening has answered, a close also cancels it.
  auto input = make_mailbox<SessionMsg>(wakeup);
  auto entry = std::make_shared<TerminalSession>();
  entry->send = [sender = Mailbox<SessionMsg>::Sender(input), token = opening.cancel](SessionMsg m) {
    if (m.kind == SessionMsg::Kind::Close) token->cancel();
    return sender.send(std::move(m));
  };
  entry->ssh = client;
  entry->pacing = pacing;
  auto ending = entry->ending;
  std::weak_ptr<TerminalSession> own = entry;
  // An older session under this id ends as if closed once replaced; a later opening of the id that
  // took it over after a close keeps it, and this one, which came before that close, ends.
  const auto opening_entry = opening.own.lock();
  const bool took_id = take_session_id(args.session_id, std::move(entry), [&](const TerminalSession& there) {
    return there.opening && &there != opening_entry.get();
  });
  // A size asked after the terminal's request reached the opening entry: it follows now.
  if (auto asked = opening.take_size()) {
    SessionMsg resize;
    resize.kind = SessionMsg::Kind::Resize;
    resize.cols = asked->cols;
    resize.rows = asked->rows;
    input->push(std::move(resize));
  }
  // A close that came after the last step above reached the opening entry: the session ends at once.
  const bool closed_early = opening.cancel->cancelled() || !took_id;
  if (closed_early) {
    SessionMsg close;
    close.kind = SessionMsg::Kind::Close;
    input->push(std::move(close));
  }

  auto& hooks = session_hooks();
  if (!closed_early && hooks.start_tunnels && !args.tunnels.empty())
    co_await hooks.start_tunnels(std::move(args.tunnels), client, args.session_id);

  auto task = std::make_shared<SessionTask>();
  task->session_id = args.session_id;
  task->own = std::move(own);
  task->ending = std::move(ending);
  task->client = std::move(client);
  task->channel = std::move(channel);
  task->input = std::move(input);
  task->output = sink->items;
  task->sink = std::move(sink);
  task->wakeup = std::move(wakeup);
  // Closed before the opening answered: the session task ends it (its forwards with it) and tells the
  // page nothing more; the opening answers that it was cancelled.
  const bool cancelled = closed_early || opening.cancel->cancelled();
  if (!cancelled) task->events = std::move(on_event);
  spawn_task(ssh_session_task(std::move(task)));
  if (cancelled) co_return fail_msg(kSshCancelledText);
  co_return Status{};
}

}  // namespace sk
