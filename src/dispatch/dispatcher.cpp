/*
 * Takes a call from its receipt to its answer. receive runs on the interface thread, once for each
 * call, and claims what depends on the order of arrival: the count of saves, a place in a file's
 * write order and the mark of an opening session. invoke then runs the body at once or hands it to
 * a task, on a strand for quick and user disk work. finish_saving_calls watches the count of
 * saves, which a call leaves when its receipt lets go of it.
 */
#include "dispatch/dispatcher.hpp"

#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "lib/limits.hpp"
#include "lib/secret_string.hpp"
#include "lib/text.hpp"

namespace sk {

namespace {

// The subtype that marks a binary value as an answer's JSON text ("J").
constexpr std::uint64_t kWrittenAnswerSubtype = 0x4A;

// The saving calls that came and have not ended, each with its command.
struct SavingCalls {
  // Guards next and commands, since calls can end on other threads than the one that received
  // them.
  std::mutex mutex;
  std::condition_variable ended;
  uint64_t next = 0;
  // Keyed by number, so two running calls of the same command count as two and are listed in order
  // of receipt.
  std::map<uint64_t, std::string> commands;
};
SavingCalls& saving_calls() {
  static auto* s = new SavingCalls();  // calls may still end as the program ends
  return *s;
}

// One saving call's place in the count, from its receipt until the call is dropped.
std::shared_ptr<void> count_saving_call(const std::string& cmd) {
  auto& s = saving_calls();
  uint64_t number = 0;
  {
    std::lock_guard lk(s.mutex);
    number = s.next++;
    s.commands.emplace(number, cmd);
  }
  // The pointer holds null and exists for its deleter, which a shared_ptr runs even for null when
  // the last copy goes. It tests as false while it still keeps the place.
  return std::shared_ptr<void>(nullptr, [number](void*) {
    auto& s = saving_calls();
    std::lock_guard lk(s.mutex);
    s.commands.erase(number);
    s.ended.notify_all();
  });
}

// Args that are not an object, a missing member and a member that is not a string all read as the
// empty string.
std::string text_member_of(const Json& args, const char* key) {
  if (!args.is_object()) return {};
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string session_id_arg(const Json& args) { return text_member_of(args, "sessionId"); }

std::string path_arg(const Json& args) { return text_member_of(args, "path"); }

// Looks one level down: {"args":{"sessionId":"a"}} gives a.
std::string nested_session_id_arg(const Json& args) {
  if (!args.is_object()) return {};
  auto it = args.find("args");
  return it == args.end() ? std::string() : text_member_of(*it, "sessionId");
}

Json session_id_args(const std::string& session) { return Json{{"sessionId", session}}; }

std::function<std::shared_ptr<void>(const Json& args)> opening_receipt(OpeningRegistry& registry,
                                                                       std::string (*session_of)(const Json& args)) {
  // The registry is captured by reference and must outlive the returned function.
  return [&registry, session_of](const Json& args) -> std::shared_ptr<void> {
    std::string id = session_of(args);
    if (id.empty()) return nullptr;
    return registry.begin(std::move(id));
  };
}

std::vector<std::string> finish_saving_calls(std::chrono::milliseconds within, const std::function<void()>& turn) {
  auto until = std::chrono::steady_clock::now() + within;
  auto& s = saving_calls();
  for (;;) {
    // Called without the lock: if it drops a saving call, that call's deleter takes the same mutex
    // and would deadlock here.
    if (turn) turn();
    std::unique_lock lk(s.mutex);
    // Tested before the deadline, so even a wait of zero reports success when no save is left.
    if (s.commands.empty()) return {};
    if (std::chrono::steady_clock::now() >= until) {
      std::vector<std::string> left;
      for (auto& [number, cmd] : s.commands) left.push_back(cmd);
      return left;
    }
    // Wakes after 10 ms even without a signal, so that turn keeps running. The deadline can be
    // passed by about one such step: with 25 ms given, the checks fall near 0, 10, 20 and 30.
    s.ended.wait_for(lk, std::chrono::milliseconds(10));
  }
}

Json written_answer(std::vector<uint8_t> json_text) {
  return Json::binary(std::move(json_text), kWrittenAnswerSubtype);
}

// Parsed JSON text never yields a binary value, so an ordinary answer is not mistaken for a
// written one. The returned pointer looks into `answer` and is valid only as long as that value.
const std::vector<uint8_t>* written_answer_text(const Json& answer) {
  if (!answer.is_binary()) return nullptr;
  const auto& bytes = answer.get_binary();
  if (!bytes.has_subtype() || bytes.subtype() != kWrittenAnswerSubtype) return nullptr;
  return &bytes;
}

// The arguments are wiped with the call, so a body must not keep pointers from find beyond it.
Invocation::~Invocation() { wipe(args_); }

const Json* Invocation::find(std::string_view key) const {
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(std::string(key));
  if (it == args_.end()) return nullptr;
  return &*it;
}

std::string Invocation::arg_error(std::string_view key, std::string_view description) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, cmd_, description);
}

std::string Invocation::missing_key(std::string_view key) const {
  return fmt::format("command {} missing required key {}", cmd_, key);
}

tl::expected<Json, std::string> Invocation::take_arg(std::string_view key) {
  auto it = args_.is_object() ? args_.find(std::string(key)) : args_.end();
  if (it == args_.end()) return tl::unexpected(arg_error(key, missing_key(key)));
  // The value is moved out but its key stays, so taking the same key again gives null rather than
  // the missing key error.
  return std::move(*it);
}

tl::expected<PageChannelPtr, std::string> Invocation::channel_arg(std::string_view key) {
  const Json* v = find(key);
  if (!v) return tl::unexpected(arg_error(key, missing_key(key)));
  // The const operator[] requires a key that exists, so contains must come first. The number must
  // be unsigned: 3 passes, -3 and 3.0 do not.
  if (!v->is_object() || !v->contains("__channel") || !(*v)["__channel"].is_number_unsigned() || !channels_)
    return tl::unexpected(arg_error(key, json::invalid_type(*v, "a channel reference")));
  auto ch = channels_(*v);
  if (!ch) return tl::unexpected(arg_error(key, json::invalid_type(*v, "a channel reference")));
  return ch;
}

void Invocation::answer(CmdResult r) {
  if (!reply_) return;
  // reply_ is emptied before the call, so a second answer, even one made from inside the reply,
  // does nothing. The explicit null is needed because a moved-from function object need not be
  // empty.
  auto reply = std::move(reply_);
  reply_ = nullptr;
  reply(std::move(r));
}

// Fills one of the entry's two bodies and leaves the other empty, which is how invoke tells the
// kinds apart.
void Dispatcher::add_now(std::string name, NowBody body, CommandTraits traits) {
  entries_[std::move(name)] = Entry{std::move(body), {}, std::move(traits)};
}
void Dispatcher::add_task(std::string name, TaskBody body, CommandTraits traits) {
  entries_[std::move(name)] = Entry{{}, std::move(body), std::move(traits)};
}
const CommandTraits* Dispatcher::traits(std::string_view name) const {
  auto it = entries_.find(std::string(name));
  return it == entries_.end() ? nullptr : &it->second.traits;
}

void Dispatcher::receive(Invocation& inv) {
  interface_thread_.assert_here();
  auto& receipt = inv.receipt();
  // invoke calls this again for a call already received; the flag keeps its first place in the
  // order and stops it being counted twice.
  if (receipt.done) return;
  receipt.done = true;
  auto it = entries_.find(inv.cmd());
  if (it == entries_.end()) return;
  const CommandTraits& traits = it->second.traits;
  if (traits.saves) receipt.saving = count_saving_call(inv.cmd());
  if (traits.written_file) {
    std::string file;
    run_guarded([&] { file = traits.written_file(inv.args()); });
    // Without a file name no place is taken, and the call waits for no other save.
    if (!file.empty()) receipt.write_place = file_write_order().take_place(file);
  }
  if (traits.on_receive) run_guarded([&] { receipt.opening = traits.on_receive(inv.args()); });
}
bool Dispatcher::end_session(const std::string& group, const std::string& session, const std::string& window) {
  interface_thread_.assert_here();
  for (auto& [name, entry] : entries_) {
    const auto& naming = entry.traits.session;
    if (!naming || naming->group != group || naming->role != SessionNaming::Role::Closes || !naming->close_args)
      continue;
    // The closing command runs as a normal call with its answer dropped, so true says that it was
    // made, not that it succeeded.
    invoke(Invocation(name, naming->close_args(session), window, [](CmdResult) {}, nullptr));
    return true;
  }
  return false;
}

bool Dispatcher::knows(std::string_view name) const { return entries_.count(std::string(name)) != 0; }
bool Dispatcher::answers_at_once(std::string_view name) const {
  auto it = entries_.find(std::string(name));
  // An unknown name counts as answered at once, since no task would run for it.
  return it == entries_.end() || bool(it->second.now);
}

// The name comes from the page: a long one is cut, so that the answer stays small.
std::string command_not_found_text(std::string_view name) {
  return fmt::format("Command {} not found", quoted_part(name, limits::kQuotedNameBytes));
}

tl::expected<ConnectionNode, std::string> read_connection_arg(Invocation& inv, std::string_view key) {
  return inv.arg(key, json::read_connection_node);
}

// A call the system refused what it needed (a descriptor once they ran out, memory, a thread) fails
// with the system's own text, as for any other refusal of the system; nothing is wrong with the
// program. Other exceptions stay internal errors.
static std::optional<std::string> system_refusal_text(const std::system_error& e) {
  std::error_code ec = e.code();
  // The values below are errno numbers; in other categories the same number means something else.
  if (ec.category() != asio::system_category() && ec.category() != std::system_category() &&
      ec.category() != std::generic_category())
    return std::nullopt;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case ENOBUFS:
    // Put into the generic category, so that one errno gives one text whichever category raised
    // it.
    case EAGAIN: return AppError::io(std::error_code(ec.value(), std::generic_category())).display();
    default: return std::nullopt;
  }
}

// Both parameters are taken by value: the coroutine outlives invoke, and its frame must own the
// call and the body.
static Task<void> run_task_call(std::shared_ptr<Invocation> inv, Dispatcher::TaskBody body) {
  CmdResult result = tl::unexpected(std::string(kInternalErrorText));
  bool ok = false;
  try {
    // A save waits for the saves of its file that the page sent before it.
    if (auto place = inv->receipt().write_place) co_await place->turn();
    result = co_await body(inv);
    ok = true;
  } catch (const std::system_error& e) {
    if (auto refused = system_refusal_text(e)) {
      result = tl::unexpected(std::move(*refused));
      // A refusal is a finished result, so the check after the handlers must not replace its text.
      ok = true;
    } else {
      report_fatal(e.what(), SourceLocation::current());
    }
  } catch (const FatalError&) {
    // Recorded when raised.
  } catch (const std::exception& e) {
    report_fatal(e.what(), SourceLocation::current());
  }
  if (!ok) result = tl::unexpected(std::string(kInternalErrorText));
  inv->answer(std::move(result));
}

bool Dispatcher::invoke(Invocation inv) {
  interface_thread_.assert_here();
  auto it = entries_.find(inv.cmd());
  // No answer is sent for an unknown command; false leaves that to the caller.
  if (it == entries_.end()) return false;
  receive(inv);
  if (it->second.now) {
    // Stands as the answer if the body throws before it gives a result.
    CmdResult result = tl::unexpected(std::string(kInternalErrorText));
    const auto& body = it->second.now;
    run_guarded([&] { result = body(inv); });
    inv.answer(std::move(result));
    return true;
  }
  auto shared = std::make_shared<Invocation>(std::move(inv));
  const CallWait wait = it->second.traits.wait;
  if (wait == CallWait::Quick || wait == CallWait::UserDisk) {
    auto& strand = wait == CallWait::Quick ? quick_strand_ : user_disk_strand_;
    // Made on first use, without a lock because invoke stays on the interface thread. Tasks on one
    // strand do not run at the same moment, but one suspended at a co_await lets the next proceed,
    // so a strand alone does not order whole saves.
    if (!strand) strand = asio::make_strand(Runtime::get().io());
    spawn_task(*strand, run_task_call(shared, it->second.task));
  } else {
    spawn_task(run_task_call(shared, it->second.task));
  }
  return true;
}

}  // namespace sk
