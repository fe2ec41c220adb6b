/*
 * Opens a WSL shell in a pseudo console and runs it until it ends. local_open checks the request,
 * spawns the child, registers the session entry, then starts the reader, writer and waiter, which
 * share the queue and the pacing. The ending runs in a fixed order: a Close message makes the
 * writer kill the child and release the console, the reader then drains and stops, and the waiter
 * joins it, removes the entry and reports the exit code. A child that ends by itself enters the
 * same path, because the waiter sends that Close.
 */
#include "pty/local_session.hpp"

#include <system_error>
#include <thread>

#include "lib/mailbox.hpp"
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

// Blank settings count as absent, and a start folder is given in every case: no settings yield
// "--cd ~", while user " ana " alone yields "-u ana --cd ~".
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

// The session's queue: unbounded, first in first out, taken by the writer thread. It closes when
// every sender is gone (the registry entry's and the waiter's); once the writer is gone every send
// fails.
using SessionQueue = Mailbox<SessionMsg>;
using QueueSender = SessionQueue::Sender;

constexpr size_t kReadPiece = 16384;

// Owns the writer, console and killer, so input, resizes and the kill happen one at a time in
// queue order. A failed write ends the session just as a Close does, but without the kill.
void pty_writer_loop(std::shared_ptr<SessionQueue> queue, std::unique_ptr<pty::PtyWriter> writer,
                     std::unique_ptr<pty::PseudoConsole> console, std::unique_ptr<pty::ChildKiller> killer,
                     std::shared_ptr<OutputPacing> pacing) {
  while (auto m = queue->pop_blocking()) {
    if (m->kind == SessionMsg::Kind::Data) {
      if (!writer->write_all(m->data) || !writer->flush()) break;
    } else if (m->kind == SessionMsg::Kind::Resize) {
      (void)console->resize(pty::clamp_size(m->cols, m->rows));
    } else {
      // The child may already have ended, since the waiter sends Close too; the killer must
      // tolerate that.
      killer->kill();
      break;
    }
  }
  // The session is closing: the reader drains what is left unpaced.
  pacing->end();
  writer.reset();
  console.reset();  // closes the console: the reader drains what is left and ends
  queue->discard();
  queue.reset();
  killer.reset();
}

// Past the pacing's high mark the reader stops reading until the page has drawn enough: the
// pseudo-terminal fills and the program writing to it waits.
void pty_reader_loop(std::unique_ptr<pty::PtyReader> reader, PageChannelPtr events, std::shared_ptr<OutputPacing> pacing) {
  std::vector<uint8_t> buf(kReadPiece);
  for (;;) {
    auto n = reader->read(buf);
    // A read error ends the output in the same way as a normal end.
    if (!n || *n == 0) break;
    send_output_event(*events, std::span<const uint8_t>(buf.data(), *n));
    // The piece is sent before it is counted, so a wait delays the next read and never holds back
    // output already read.
    if (!pacing->sent(*n)) pacing->wait_for_room();
  }
}

void pty_waiter(std::unique_ptr<pty::Child> child, std::string session_id, std::weak_ptr<TerminalSession> own,
                QueueSender sender, std::shared_ptr<AppState> app, std::jthread reader, PageChannelPtr events) {
  auto waited = child->wait();
  std::optional<uint32_t> code;
  // When the wait fails the code stays empty, and the session is still closed and reported.
  if (waited) code = *waited;
  // Close makes the writer release the console. Without it, a process still holding the terminal
  // could keep the reader, and so the join below, from ending.
  SessionMsg close;
  close.kind = SessionMsg::Kind::Close;
  (void)sender.send(std::move(close));
  // Joining first puts every output event ahead of the closed event.
  reader.join();
  // Only its own entry: a later session may have taken the id over.
  app->terminal_sessions.remove_if_own(session_id, own);
  ssh_event_serialize(*events, SessionEvent::closed(std::nullopt, code));
}

AppError pty_error_message(const std::string& text) { return AppError::msg("terminal local: " + text); }

// The callable is moved, not copied, because the loops' captures include move-only handles.
template <class F>
std::jthread start_thread(F fn) {
  try {
    return std::jthread([fn = std::move(fn)]() mutable { run_guarded([&fn] { fn(); }); });
  } catch (const std::system_error& e) {
    fatal(std::string("failed to spawn thread: ") + e.what());
  }
}

}  // namespace

// Failures up to the registration return a status and leave no entry behind.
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
  // The parent must drop its copy of the child side, or the reader would not see the end when the
  // child's processes close theirs.
  pair->child_side.reset();

  auto reader = pair->console->clone_reader();
  if (!reader) return fail(pty_error_message(reader.error()));
  auto writer = pair->console->take_writer();
  if (!writer) return fail(pty_error_message(writer.error()));
  // Taken before the child moves to the waiter, so the writer can kill while the waiter is blocked
  // in wait.
  auto killer = (*child)->killer();

  auto queue = make_mailbox<SessionMsg>();
  QueueSender entry_sender(queue);
  QueueSender waiter_sender(queue);
  auto pacing = std::make_shared<OutputPacing>();
  auto entry = std::make_shared<TerminalSession>();
  entry->send = [entry_sender = std::move(entry_sender)](SessionMsg m) { return entry_sender.send(std::move(m)); };
  entry->pacing = pacing;
  // Identifies this entry for removal without keeping it alive.
  const std::weak_ptr<TerminalSession> own = entry;

  auto app = app_state_ptr();
  // Registered before the threads start: a child that ends at once would otherwise be removed
  // before it was inserted, leaving a dead entry.
  app->terminal_sessions.insert(args.session_id, std::move(entry));

  // A thread that cannot be started is a fatal error; the entry then leaves the map again.
  struct Unregister {
    AppState& app;
    // Refers into args, so the waiter below gets a copy of the id instead of moving it out.
    const std::string& id;
    std::weak_ptr<TerminalSession> own;
    bool armed = true;
    ~Unregister() {
      if (armed) app.terminal_sessions.remove_if_own(id, own);
    }
  } unregister{*app, args.session_id, own};

  std::jthread reader_thread =
      start_thread([r = std::move(*reader), events, pacing]() mutable {
        pty_reader_loop(std::move(r), std::move(events), std::move(pacing));
      });
  std::jthread writer_thread = start_thread(
      [queue = std::move(queue), w = std::move(*writer), c = std::move(pair->console), k = std::move(killer),
       pacing]() mutable {
        pty_writer_loop(std::move(queue), std::move(w), std::move(c), std::move(k), std::move(pacing));
      });
  writer_thread.detach();
  std::jthread waiter_thread =
      start_thread([child = std::move(*child), id = args.session_id, own, s = std::move(waiter_sender), app,
                    rt = std::move(reader_thread), events]() mutable {
        pty_waiter(std::move(child), std::move(id), std::move(own), std::move(s), std::move(app), std::move(rt),
                   std::move(events));
      });
  waiter_thread.detach();
  // From here on the waiter removes the entry.
  unregister.armed = false;
  return {};
}

}  // namespace sk
