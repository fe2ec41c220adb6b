#include "pty/local_session.hpp"

#include <deque>
#include <semaphore>
#include <system_error>
#include <thread>

#include "lib/guarded.hpp"
#include "lib/text.hpp"
#include "port/pty.hpp"
#include "state/app_state.hpp"

namespace sk {

namespace json {
JResult<LocalOpenArgs> read_local_open_args(const Json& v) {
  LocalOpenArgs a;
  Record r("struct LocalOpenArgs");
  r.required("sessionId", a.session_id, read_string)
      .required("connection", a.connection, read_connection_node)
      .required("cols", a.cols, read_u32)
      .required("rows", a.rows, read_u32);
  if (auto e = r.read(v)) return jfail(*e);
  return a;
}
}  // namespace json

std::vector<std::string> wsl_arguments(const std::optional<WslConfig>& cfg) {
  std::vector<std::string> args;
  WslConfig c = cfg ? *cfg : WslConfig{};
  if (auto distro = trim_unicode_ws(c.distro); !distro.empty()) {
    args.push_back("-d");
    args.push_back(distro);
  }
  if (c.user) {
    if (auto user = trim_unicode_ws(*c.user); !user.empty()) {
      args.push_back("-u");
      args.push_back(user);
    }
  }
  std::string dir = c.start_dir ? trim_unicode_ws(*c.start_dir) : std::string();
  args.push_back("--cd");
  args.push_back(dir.empty() ? "~" : dir);
  return args;
}

namespace {


// The session's queue: unbounded, first in first out. Senders are counted: once every sender is
// gone the receiver sees the end; once the receiver is gone every send fails.
class SessionQueue {
 public:
  bool push(SessionMsg m) {
    bool ok = state_.with([&](State& s) {
      if (s.receiver_gone) return false;
      s.items.push_back(std::move(m));
      return true;
    });
    if (ok) wake_.release();
    return ok;
  }
  void add_sender() {
    state_.with([](State& s) { ++s.senders; });
  }
  void drop_sender() {
    bool last = state_.with([](State& s) { return --s.senders == 0; });
    if (last) wake_.release();
  }
  // Blocks until a message is there; none once every sender is gone and nothing is left.
  std::optional<SessionMsg> receive() {
    for (;;) {
      wake_.acquire();
      auto m = state_.with([](State& s) -> std::optional<std::optional<SessionMsg>> {
        if (!s.items.empty()) {
          SessionMsg m = std::move(s.items.front());
          s.items.pop_front();
          return std::optional<SessionMsg>(std::move(m));
        }
        if (s.senders == 0) return std::optional<SessionMsg>();
        return std::nullopt;  // a wake-up for a message taken already
      });
      if (m) return std::move(*m);
    }
  }
  // The receiver is gone: later sends fail; what was queued is dropped unread.
  void close_receiver() {
    state_.with([](State& s) {
      s.receiver_gone = true;
      s.items.clear();
    });
  }

 private:
  struct State {
    std::deque<SessionMsg> items;
    size_t senders = 0;
    bool receiver_gone = false;
  };
  Guarded<State> state_;
  std::counting_semaphore<> wake_{0};
};

class QueueSender {
 public:
  explicit QueueSender(std::shared_ptr<SessionQueue> q) : q_(std::move(q)) { q_->add_sender(); }
  QueueSender(const QueueSender&) = delete;
  QueueSender& operator=(const QueueSender&) = delete;
  ~QueueSender() { q_->drop_sender(); }
  bool send(SessionMsg m) const { return q_->push(std::move(m)); }

 private:
  std::shared_ptr<SessionQueue> q_;
};

constexpr size_t kReadPiece = 16384;

// Removes the entry under `id` only while it is still this session's (a later session may have
// taken the id over).
void remove_own_entry(AppState& app, const std::string& id, const std::weak_ptr<TerminalSession>& own) {
  (void)app.terminal_sessions.remove_if_own(id, own);
}

void pty_writer_loop(std::shared_ptr<SessionQueue> queue, std::unique_ptr<pty::PtyWriter> writer,
                     std::unique_ptr<pty::PseudoConsole> console, std::unique_ptr<pty::ChildKiller> killer) {
  while (auto m = queue->receive()) {
    if (m->kind == SessionMsg::Kind::Data) {
      if (!writer->write_all(m->data) || !writer->flush()) break;
    } else if (m->kind == SessionMsg::Kind::Resize) {
      (void)console->resize(pty::clamp_size(m->cols, m->rows));
    } else {
      killer->kill();
      break;
    }
  }
  writer.reset();
  console.reset();  // closes the console: the reader drains what is left and ends
  queue->close_receiver();
  queue.reset();
  killer.reset();
}

void pty_reader_loop(std::unique_ptr<pty::PtyReader> reader, PageChannelPtr events) {
  std::vector<uint8_t> buf(kReadPiece);
  for (;;) {
    auto n = reader->read(buf);
    if (!n || *n == 0) break;
    ssh_event_serialize(*events, SessionEvent::output(std::span<const uint8_t>(buf.data(), *n)));
  }
}

void pty_waiter(std::unique_ptr<pty::Child> child, std::string session_id, std::weak_ptr<TerminalSession> own,
                std::unique_ptr<QueueSender> sender, std::shared_ptr<AppState> app, std::jthread reader,
                PageChannelPtr events) {
  auto waited = child->wait();
  std::optional<uint32_t> code;
  if (waited) code = *waited;
  SessionMsg close;
  close.kind = SessionMsg::Kind::Close;
  (void)sender->send(std::move(close));
  reader.join();
  remove_own_entry(*app, session_id, own);
  ssh_event_serialize(*events, SessionEvent::closed(std::nullopt, code));
}

AppError pty_error_message(const std::string& text) { return AppError::msg("terminal local: " + text); }

template <class F>
std::jthread start_thread(F fn) {
  try {
    return std::jthread([fn = std::move(fn)]() mutable { run_guarded([&fn] { fn(); }); });
  } catch (const std::system_error& e) {
    fatal(std::string("failed to spawn thread: ") + e.what());
  }
}

}  // namespace

Status local_open(LocalOpenArgs args, PageChannelPtr events) {
  if (args.connection.protocol != Protocol::Wsl) return fail_msg("esta conexão não é um terminal local");
  auto argv = wsl_arguments(args.connection.wsl);

  auto pair = pty::open_pty(pty::clamp_size(args.cols, args.rows));
  if (!pair) return fail(pty_error_message(pair.error()));

  pty::CommandSpec cmd(kWslProgram);
  for (auto& a : argv) cmd.arg(std::move(a));
  cmd.env("TERM", "xterm-256color");
  auto child = pair->child_side->spawn(cmd);
  if (!child) return fail_msg("não foi possível abrir o WSL (" + child.error() + "). Ele está instalado?");
  pair->child_side.reset();

  auto reader = pair->console->clone_reader();
  if (!reader) return fail(pty_error_message(reader.error()));
  auto writer = pair->console->take_writer();
  if (!writer) return fail(pty_error_message(writer.error()));
  auto killer = (*child)->killer();

  auto queue = std::make_shared<SessionQueue>();
  auto entry_sender = std::make_shared<QueueSender>(queue);
  auto waiter_sender = std::make_unique<QueueSender>(queue);
  auto entry = std::make_shared<TerminalSession>();
  entry->send = [entry_sender](SessionMsg m) { return entry_sender->send(std::move(m)); };
  const std::weak_ptr<TerminalSession> own = entry;

  auto app = app_state_ptr();
  (void)app->terminal_sessions.insert(args.session_id, entry);
  entry.reset();

  // A thread that cannot be started is a fatal error; the entry then leaves the map again.
  struct Unregister {
    AppState& app;
    const std::string& id;
    std::weak_ptr<TerminalSession> own;
    bool armed = true;
    ~Unregister() {
      if (armed) remove_own_entry(app, id, own);
    }
  } unregister{*app, args.session_id, own};

  std::jthread reader_thread =
      start_thread([r = std::move(*reader), events]() mutable { pty_reader_loop(std::move(r), std::move(events)); });
  std::jthread writer_thread = start_thread(
      [queue = std::move(queue), w = std::move(*writer), c = std::move(pair->console), k = std::move(killer)]() mutable {
        pty_writer_loop(std::move(queue), std::move(w), std::move(c), std::move(k));
      });
  writer_thread.detach();
  std::jthread waiter_thread =
      start_thread([child = std::move(*child), id = args.session_id, own, s = std::move(waiter_sender), app,
                    rt = std::move(reader_thread), events]() mutable {
        pty_waiter(std::move(child), std::move(id), std::move(own), std::move(s), std::move(app), std::move(rt),
                   std::move(events));
      });
  waiter_thread.detach();
  unregister.armed = false;
  return {};
}

}  // namespace sk
