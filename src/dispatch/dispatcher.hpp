// Routes the interface's named commands: "now" commands run on the interface thread inside the call,
// "task" commands run on the shared runtime and answer when they finish. Each command also says what
// it waits on (a server, local work or nothing), so that a shell can let the calls that end, stop,
// lock or save go ahead of those that wait on the network, and which session it names, so that a
// close finds an opening from the moment its call came.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/error.hpp"
#include "lib/json.hpp"
#include "lib/openings.hpp"
#include "lib/records.hpp"
#include "lib/runtime.hpp"
#include "lib/thread_role.hpp"
#include "lib/write_order.hpp"
#include "port/shell.hpp"

namespace sk {

// A command's answer: the JSON result, or the failure text (an AppError's display text, or the
// shell's own argument-error text).
using CmdResult = tl::expected<Json, std::string>;

// An answer already written as compact JSON text (json::CompactWriter), for a big answer written
// straight from its records without a tree of values: it travels inside the CmdResult as a binary
// value of its own subtype (no other answer is binary), and the bridge puts the text into the reply
// as it is.
Json written_answer(std::vector<uint8_t> json_text);
// The text of such an answer; null for any other value.
const std::vector<uint8_t>* written_answer_text(const Json& answer);

inline tl::unexpected<std::string> cmd_fail(const AppError& e) { return tl::unexpected<std::string>(e.display()); }
// Converts a body's Result<T> (T convertible to Json) into a CmdResult.
template <class T>
CmdResult to_cmd(Result<T> r) {
  if (!r) return cmd_fail(r.error());
  if constexpr (std::is_void_v<T>) return Json(nullptr);
  else return Json(std::move(*r));
}
inline CmdResult to_cmd(Status r) {
  if (!r) return cmd_fail(r.error());
  return Json(nullptr);
}

// Text answered for a call whose body ended with a fatal internal error.
inline constexpr std::string_view kInternalErrorText = "erro interno: a operação falhou (detalhes em crash.log)";

// What was done for a call when it came, before it may have waited for its turn: the opening it
// registered under its session id (so that a close finds it at once), its place among the saves
// the program finishes before it ends, and its place in the line of writes of the file it saves (its
// body runs once the writes the page asked for before it have landed). Dropped with the call.
struct CallReceipt {
  bool done = false;
  std::shared_ptr<void> opening;
  std::shared_ptr<void> saving;
  std::shared_ptr<FileWriteOrder::Place> write_place;
};

// One call from the interface.
class Invocation {
 public:
  using Reply = std::function<void(CmdResult)>;
  using ChannelFactory = std::function<PageChannelPtr(const Json& ref)>;

  Invocation(std::string cmd, Json args, std::string window, Reply reply, ChannelFactory channels)
      : cmd_(std::move(cmd)), args_(std::move(args)), window_(std::move(window)), reply_(std::move(reply)),
        channels_(std::move(channels)) {}
  Invocation(Invocation&&) = default;
  Invocation& operator=(Invocation&&) = default;
  // The arguments may carry secrets (passwords, passphrases): their texts are wiped with the call.
  ~Invocation();

  const std::string& cmd() const { return cmd_; }
  const Json& args() const { return args_; }
  const std::string& window() const { return window_; }

  // Reads a required argument: "invalid args `key` for command `cmd`: description".
  template <class F>
  auto arg(std::string_view key, F&& reader)
      -> tl::expected<typename std::invoke_result_t<F, const Json&>::value_type, std::string> {
    const Json* v = find(key);
    if (!v) return tl::unexpected(arg_error(key, missing_key(key)));
    auto r = reader(*v);
    if (!r) return tl::unexpected(arg_error(key, reader_error(key, r.error())));
    return std::move(*r);
  }
  // Reads an optional argument: absent or null gives nothing.
  template <class F>
  auto opt_arg(std::string_view key, F&& reader)
      -> tl::expected<std::optional<typename std::invoke_result_t<F, const Json&>::value_type>, std::string> {
    using T = typename std::invoke_result_t<F, const Json&>::value_type;
    const Json* v = find(key);
    if (!v || v->is_null()) return std::optional<T>{};
    auto r = reader(*v);
    if (!r) return tl::unexpected(arg_error(key, reader_error(key, r.error())));
    return std::optional<T>(std::move(*r));
  }
  // Moves a required argument out of the call, whatever its type: for a body that keeps a big value
  // whole (a document) instead of reading it into a record. The call holds null there afterwards.
  tl::expected<Json, std::string> take_arg(std::string_view key);
  // A channel argument ({"__channel": K} made by the page).
  tl::expected<PageChannelPtr, std::string> channel_arg(std::string_view key);

  std::string arg_error(std::string_view key, std::string_view description) const;
  // The reader's description; values of secret arguments (passwords, passphrases) are not quoted.
  static std::string reader_error(std::string_view key, const std::string& description) {
    return json::is_secret_key(key) ? json::redact_values(description) : description;
  }
  std::string missing_key(std::string_view key) const;

  // Answers the call (at most once; later answers are dropped).
  void answer(CmdResult r);
  bool answered() const { return !reply_; }

  // What the call's receipt prepared (Dispatcher::receive); the opening as its command's type.
  CallReceipt& receipt() { return receipt_; }
  template <class T>
  std::shared_ptr<T> opening() const {
    return std::static_pointer_cast<T>(receipt_.opening);
  }

 private:
  const Json* find(std::string_view key) const;
  std::string cmd_;
  Json args_;
  std::string window_;
  Reply reply_;
  ChannelFactory channels_;
  CallReceipt receipt_;
};

// What a task command waits on, which decides what it may wait behind in a busy page.
enum class CallWait {
  // A server or the network (openings, listings, transfers, tunnel starts): one of the page's long
  // calls, which waits for its turn when the page has too many.
  Server,
  // Long local work (key derivations, a child process, the vault's own file read or written with
  // them): a bound of its own, never behind the network.
  Local,
  // Nothing that lasts (ending, stopping, locking, saving the data folder's files, reading local
  // state): starts at once, within a bound of its own that only such calls count in. These run one
  // step at a time on one strand, so that each reaches its first wait (a lock it asks for, say) in the
  // order the calls came: a lock then a status, in one write, answers locked. Their file reads and
  // writes therefore leave the strand for the quick lane's file thread (run_quick_file_work), which
  // keeps that order and shares nothing with name look-ups, transfers or key derivations, so that a
  // long one (a trust store rewritten) holds no other such call on the strand.
  Quick,
  // A disk the user picked (exports and imports, saved texts and pictures, image reads, import
  // previews), which may stand still as long as a server: a bound of its own, so that such calls that
  // stall take no place of the data folder's calls, the long local work's or the network's, and wait
  // behind none of them. They run one step at a time on a strand of their own, in the order the calls
  // came, and their file work on the user files' pool (run_user_file_work), which keeps the order of
  // the work on each path: a picture saved then read back in one write reads the new picture.
  UserDisk,
};
// How many kinds of wait there are (the lanes of a page's calls).
inline constexpr size_t kCallWaits = size_t(CallWait::UserDisk) + 1;

// How a command relates to the sessions of one kind ("terminal", "rdp", "files"): the session its
// arguments name, and whether it opens, uses or closes it.
struct SessionNaming {
  enum class Role { Uses, Opens, Closes };
  std::string group;
  Role role = Role::Uses;
  // The session id in the call's arguments (empty when they name none).
  std::string (*session_of)(const Json& args) = nullptr;
  // The answer of a call of this command that was still waiting for its turn when a close of its
  // session came: it then never runs.
  std::string cancelled_text;
  // Closes only: the arguments of a close of the session, with which the sessions of a page that
  // has gone are ended as its own closes would end them (Dispatcher::end_session).
  Json (*close_args)(const std::string& session) = nullptr;
  // Opens only: the session outlives the page that opened it (a tunnel of the tunnels manager).
  bool outlives_page = false;
  // Opens only: whether the session of the id still runs once its opening answered that it opened
  // (null: it runs until it is closed). A session that ended by itself leaves the page's list.
  bool (*runs)(const std::string& session) = nullptr;
  // Closes only: whether something the close would end exists apart from the sessions the page
  // opened itself (a tunnel of the tunnels manager, SFTP on a terminal's connection).
  bool (*exists)(const std::string& session) = nullptr;
};

// The session id of arguments {"sessionId": ...} and of {"args": {"sessionId": ...}}.
std::string session_id_arg(const Json& args);
std::string nested_session_id_arg(const Json& args);
// {"sessionId": session}: the arguments of a close that names its session so.
Json session_id_args(const std::string& session);

struct CommandTraits {
  CallWait wait = CallWait::Server;  // task commands only
  // The command writes the user's data: a call of it that came is carried out before the program ends.
  bool saves = false;
  // The file a saving call writes (empty: none), read from its arguments when the call comes: the
  // saves of one file run in the order the page sent them (FileWriteOrder).
  std::function<std::string(const Json& args)> written_file;
  std::optional<SessionNaming> session;
  // Runs on the interface thread when the call comes, before it may wait: registers the opening the
  // call's body takes over (Invocation::opening), so that a close finds it from then on.
  std::function<std::shared_ptr<void>(const Json& args)> on_receive;
};

// A receipt (CommandTraits::on_receive) that registers an opening in `registry` under the session id
// the arguments name; nothing when they name none (the body then answers the argument's failure).
std::function<std::shared_ptr<void>(const Json& args)> opening_receipt(OpeningRegistry& registry,
                                                                       std::string (*session_of)(const Json& args));

// The traits of a command that names no session.
inline CommandTraits waits_on(CallWait wait, bool saves = false) {
  CommandTraits t;
  t.wait = wait;
  t.saves = saves;
  return t;
}
// The traits of a command that saves the file `written_file` gives for its arguments.
inline CommandTraits saves_file(CallWait wait, std::function<std::string(const Json& args)> written_file) {
  CommandTraits t = waits_on(wait, /*saves=*/true);
  t.written_file = std::move(written_file);
  return t;
}
// The file named by the arguments' text member "path" (empty when there is none).
std::string path_arg(const Json& args);

class Dispatcher {
 public:
  using NowBody = std::function<CmdResult(Invocation&)>;
  using TaskBody = std::function<Task<CmdResult>(std::shared_ptr<Invocation>)>;

  void add_now(std::string name, NowBody body, CommandTraits traits = {});
  void add_task(std::string name, TaskBody body, CommandTraits traits = {});
  bool knows(std::string_view name) const;
  // Whether a call of this name is answered inside invoke(): a "now" command, or an unknown name.
  bool answers_at_once(std::string_view name) const;
  // The command's traits; null for an unknown name.
  const CommandTraits* traits(std::string_view name) const;

  // The call came: what its command does at once for it (its receipt), once; invoke() does it for a
  // call that had none. Interface thread.
  void receive(Invocation& inv);

  // Ends a session of `group` as a close from the page would: the group's closing command runs for
  // it, its answer going nowhere. False when the group has none. Interface thread.
  bool end_session(const std::string& group, const std::string& session, const std::string& window);

  // Returns false (without touching the call) for an unknown command; the shell then answers
  // "Command {} not found" (a long name cut). Must be called on the interface thread: the thread of
  // the first call.
  bool invoke(Invocation inv);

 private:
  struct Entry {
    NowBody now;
    TaskBody task;
    CommandTraits traits;
  };
  std::unordered_map<std::string, Entry> entries_;
  ThreadRole interface_thread_{"interface thread"};
  // Where the CallWait::Quick and CallWait::UserDisk tasks run (each made with the first of its tasks).
  std::optional<asio::any_io_executor> quick_strand_;
  std::optional<asio::any_io_executor> user_disk_strand_;
};

std::string command_not_found_text(std::string_view name);

// Before the program ends: runs `turn` (one turn of the interface thread's loop, which may start a
// save that waited) until no call of a saving command that came is left (running, or waiting for its
// turn) or the time is up; the commands of the calls still left then (none: every save finished).
std::vector<std::string> finish_saving_calls(std::chrono::milliseconds within, const std::function<void()>& turn);

// The reader of a ConnectionNode argument (the "connection" of files_connect and tunnel_start).
tl::expected<ConnectionNode, std::string> read_connection_arg(Invocation& inv, std::string_view key);

}  // namespace sk

// Binds an argument or answers its failure (inside a command body returning CmdResult).
#define SK_ARG(var, expr)                                                            \
  auto SK_CAT(_a_, __LINE__) = (expr);                                               \
  if (!SK_CAT(_a_, __LINE__)) return tl::unexpected(std::move(SK_CAT(_a_, __LINE__)).error()); \
  auto var = std::move(*SK_CAT(_a_, __LINE__))
#define SK_CO_ARG(var, expr)                                                         \
  auto SK_CAT(_a_, __LINE__) = (expr);                                               \
  if (!SK_CAT(_a_, __LINE__)) co_return tl::unexpected(std::move(SK_CAT(_a_, __LINE__)).error()); \
  auto var = std::move(*SK_CAT(_a_, __LINE__))
