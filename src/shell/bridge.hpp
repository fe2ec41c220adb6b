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
#pragma once

#include <chrono>
#include <functional>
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

  // Whether the page's next message must wait unread: while limits::kBridgeCallsInFlight of its calls
  // are unanswered (but for one message every limits::kBridgeHeldMessageEvery), or more than
  // limits::kBridgeAnswerBytesWaiting of answers and events wait for it.
  // When it must, `resume` runs once (on any thread, possibly at once) when that may have changed;
  // the transport asks again then.
  bool input_held(std::function<void()> resume);

  // The page went away (reload or close): later sends reach nobody, subscriptions end.
  void detach();

  const std::string& window_label() const { return window_; }

  // Queues one text message for the page (any thread). With `backlog`, the message's size counts in it
  // from now until the page has taken the message (as its transport tells), or the message was dropped.
  void post_text(std::string text, std::shared_ptr<Backlog> backlog = {});
  void post_binary(uint32_t channel, std::vector<uint8_t> bytes, std::shared_ptr<Backlog> backlog = {});

 private:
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
  // The page's calls not answered yet (one each), and the bytes of answers and events it has not taken.
  std::shared_ptr<Backlog> calls_ = std::make_shared<Backlog>();
  std::shared_ptr<Backlog> answers_ = std::make_shared<Backlog>();
  // When a message was last read past limits::kBridgeCallsInFlight (interface thread).
  std::chrono::steady_clock::time_point last_pass_{};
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
