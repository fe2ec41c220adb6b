// The bridge between one page and the core, shared by every shell. Page → shell messages:
//   {"t":"invoke","id":N,"cmd":"ssh_open","args":{...}}   (a channel argument is {"__channel":K})
//   {"t":"op","id":N,"op":"clipboard.writeText","args":{...}}   (shell operations, checked against the table)
//   {"t":"listen","event":"ssh://hostkey"} / {"t":"unlisten","event":...}
//   (where the shell gives the bridge a key, every message carries it as "k"; others are dropped)
// Shell → page messages:
//   {"t":"reply","id":N,"ok":VALUE} | {"t":"reply","id":N,"err":"text"}
//   {"t":"chan","ch":K,"msg":VALUE} | {"t":"chan","ch":K,"bytes":"base64"} (when no binary transport)
//   {"t":"event","event":NAME,"payload":VALUE}
// Everything sent to the page goes through the shell's one FIFO queue on the interface thread.
// Commands answered at once and shell operations are handled as they come, whatever else runs. Task
// commands start by what they wait on: those that wait on a server while fewer than
// limits::kBridgeCallsInFlight long calls (theirs, and operations not answered yet) run, those of
// long local work while fewer than limits::kBridgeLocalCallsInFlight do, those that wait on nothing
// that lasts (ending, stopping, locking, saving the data folder's files) while fewer than
// limits::kBridgeQuickCallsInFlight of theirs do, those on a disk the user picked (exports, imports,
// saved texts and pictures) while fewer than limits::kBridgeUserDiskCallsInFlight of theirs do, and
// each only while the page's answers are within their bound; otherwise they wait,
// in order, in a queue of parked calls of their own kind, never behind another kind. Each kind's queue
// has its bound: a call past it is refused with a text that says so before anything of it is done,
// and the page's messages are read on (only answers the page does not take hold its reading). A close
// is taken past the bound while what it ends exists and no other close of it waits (so closes are
// bounded by the sessions), and is carried out even when the page goes first. A close of a session
// answers that session's parked calls at once (they never start), which gives their room back.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/dispatcher.hpp"
#include "lib/backlog.hpp"
#include "lib/guarded.hpp"
#include "lib/thread_role.hpp"
#include "port/shell.hpp"
#include "shell/parked_calls.hpp"

namespace sk {

// How messages reach the page; called on the interface thread. Each message comes with its share of
// its channel's backlog: the transport keeps the share until the page has taken the message (or can
// no longer take it) and drops it then, so that a page that does not read holds its senders back
// instead of letting messages pile up inside the transport.
struct BridgeTransport {
  // Sends one text message to the page.
  std::function<void(std::string text, BacklogShare share)> send_text;
  // Sends a byte message of a channel; null: the bytes travel as base64 inside a text message.
  std::function<void(uint32_t channel, std::vector<uint8_t> bytes, BacklogShare share)> send_binary;
};

// A shell operation the page may call (clipboard, dialogs, opening with the system, full screen).
// The handler answers through the callback, on the interface thread.
using ShellOpHandler = std::function<void(const std::string& op, const Json& args, std::function<void(CmdResult)> done)>;

class Bridge : public std::enable_shared_from_this<Bridge> {
 public:
  // `key`: when not empty, only messages whose "k" equals it are handled.
  Bridge(std::string window_label, Dispatcher& dispatcher, BridgeTransport transport, ShellOpHandler ops = {},
         std::string key = {});

  // A message from the page; interface thread only. Every message whose id can be read is answered;
  // one whose id cannot is dropped with a notice on standard error. Bigger than
  // limits::kBridgeMessageBytes or nested deeper than limits::kJsonDepth: refused before any tree.
  void on_message(std::string_view text);

  // An application event; any thread. Delivered when the page listens to it.
  void emit(const std::string& event, const Json& payload);

  // Whether the page's next message must wait unread: while more than limits::kBridgeAnswerBytesWaiting
  // of answers and events wait for it (however many calls are parked). When it must, the bridge keeps `resume` (one: a later one replaces it)
  // and runs it once, on the interface thread and never inside this call, when that may have changed;
  // the transport asks again then. The bridge drops it when the page goes away. Interface thread only.
  bool input_held(std::function<void()> resume);

  // The page went away, however it went (reloaded, replaced, its connection or its web process
  // ended): later sends reach nobody, subscriptions end, and every session it opened and has not
  // closed ends as its own close would end it (a tunnel of the tunnels manager runs on).
  void detach();

  const std::string& window_label() const { return window_; }

  // Queues one text message for the page (any thread). With `backlog`, the message's size counts in it
  // from now until the page has taken the message (as its transport tells), or the message was dropped.
  void post_text(std::string text, std::shared_ptr<Backlog> backlog = {});
  void post_binary(uint32_t channel, std::vector<uint8_t> bytes, std::shared_ptr<Backlog> backlog = {});

 private:
  // A page message, read whole. A long call that cannot start now is parked (behind the calls parked
  // before it in its lane unless it is `parked`: it comes from the front of its lane, with what was
  // done when it came).
  void handle(std::string_view text, ParkedCall* parked);
  // Whether a long call of the lane must wait before it starts, and its parking.
  bool can_start(CallWait lane) const;
  void park(ParkedCall call, bool front);
  // Answers the parked calls that name the session with their cancelled text.
  void cancel_held(const std::string& group, const std::string& session);
  // Keeps account of the sessions the page opened (and has not closed) as their calls come: the
  // listing of an opening's entry (0 for other calls), which its answer passes to opening_answered.
  uint64_t note_session(const SessionNaming& naming, const std::string& session);
  // An opening of the entry answered: an entry none of whose openings opened anything leaves the list.
  void opening_answered(const std::pair<std::string, std::string>& key, uint64_t listing, bool opened);
  // Whether a close past its lane's bound is taken: what it ends exists, and no close of it waits.
  bool close_taken(const SessionNaming& naming, const std::string& session) const;
  // Drops the entries of sessions that ended by themselves.
  void prune_sessions();
  // A long call ended (interface thread): parked calls start while they can, then the transport is
  // resumed when its page's messages may be read again.
  void call_ended(CallWait lane);
  void pump();
  // Arms the one watch (at most) for the page's answers to fall back to their bound.
  void watch_answers();
  // Runs fn on the interface thread with the bridge, if it still exists then (from any thread).
  void later_on_ui(std::function<void(Bridge&)> fn);
  void reply(uint64_t id, CmdResult r);
  // Answers a message that cannot be handled with an error when its id can be read (and, with a key,
  // the key matches), and writes a notice otherwise.
  void refuse(std::string_view text, const Json* parsed, const std::string& reason);
  std::string window_;
  Dispatcher& dispatcher_;
  BridgeTransport transport_;
  ShellOpHandler ops_;
  std::string key_;
  struct PageState {
    std::set<std::string> listening;
    bool attached = true;
  };
  Guarded<PageState> page_;
  // The bytes of answers and events the page has not taken.
  std::shared_ptr<Backlog> answers_ = std::make_shared<Backlog>();
  // Interface thread only: the long calls started and not ended, those waiting to start, the
  // transport's resume while its reading waits, and whether the answers are watched.
  size_t long_calls_ = 0;
  size_t local_calls_ = 0;
  size_t quick_calls_ = 0;
  size_t user_disk_calls_ = 0;
  size_t& running(CallWait lane);
  ParkedCalls parked_;
  // The sessions the page opened and has not closed, by group and id: they end with the page. An
  // entry leaves when its close comes, when none of its openings opened it, and (at the next pruning,
  // once the list has doubled since the last one) when its session ended by itself.
  struct ListedSession {
    uint64_t listing = 0;  // this entry's number: an opening's answer updates only the entry it was listed in
    size_t opening = 0;    // its openings not answered yet
    bool opened = false;   // one of them answered that it opened
    bool (*runs)(const std::string& session) = nullptr;
    bool ended(const std::string& session) const { return opening == 0 && opened && runs && !runs(session); }
  };
  std::map<std::pair<std::string, std::string>, ListedSession> opened_;
  uint64_t last_listing_ = 0;
  size_t prune_at_ = 0;
  std::function<void()> resume_;
  bool answers_watched_ = false;
  // The thread of the first message from the page.
  ThreadRole interface_thread_{"interface thread"};
  bool attached() const;
};

// Shell operations the main window may call (the table of the application configuration);
// anything else is refused with the shell's text.
bool shell_op_allowed(std::string_view op);
std::string shell_op_refused_text(std::string_view op);
// The failure answer of an operation whose arguments cannot be read.
std::string shell_op_bad_args_text(std::string_view op, std::string_view key);

}  // namespace sk
