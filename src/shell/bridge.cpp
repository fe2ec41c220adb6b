#include "shell/bridge.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "config/app_config.hpp"
#include "lib/base64.hpp"
#include "lib/fatal.hpp"
#include "lib/limits.hpp"
#include "lib/log.hpp"
#include "lib/memory.hpp"
#include "lib/secret_string.hpp"
#include "lib/text.hpp"

namespace sk {

namespace {

// A message on its way to the page, wiped when it goes unsent (the page went meanwhile): what the
// page is sent may carry secrets. One that was sent was moved out first.
template <class T>
std::shared_ptr<T> wiped_unless_sent(T value) {
  return std::shared_ptr<T>(new T(std::move(value)), [](T* v) {
    wipe(*v);
    delete v;
  });
}

// The text of a message for the page, written through the wiping writer; the tree it was built in
// (copies of the values it carries) is wiped after.
std::string page_message_text(Json& m) {
  std::string text = json::dump_compact_wiped(m);
  wipe(m);
  return text;
}

class BridgeChannel final : public PageChannel {
 public:
  BridgeChannel(std::weak_ptr<Bridge> bridge, uint32_t id) : bridge_(std::move(bridge)), id_(id) {}
  void send(const Json& message) override {
    if (auto b = bridge_.lock()) {
      Json m = Json::object();
      m["t"] = "chan";
      m["ch"] = id_;
      m["msg"] = message;
      b->post_text(page_message_text(m), backlog_);
    }
  }
  // The message text is written once, in place, inside the channel's framing.
  void send_composed(size_t size, const std::function<void(std::string&)>& compose) override {
    if (auto b = bridge_.lock()) {
      std::string text;
      text.reserve(size + 32);
      text += R"({"t":"chan","ch":)";
      text += std::to_string(id_);
      text += R"(,"msg":)";
      compose(text);
      text += '}';
      b->post_text(std::move(text), backlog_);
    }
  }
  void send_bytes(std::vector<uint8_t> bytes) override {
    if (auto b = bridge_.lock()) b->post_binary(id_, std::move(bytes), backlog_);
  }
  size_t backlog() const override { return backlog_->size(); }
  void when_backlog_at_most(size_t level, std::function<void()> fn) override {
    backlog_->when_at_most(level, std::move(fn));
  }

 private:
  std::weak_ptr<Bridge> bridge_;
  uint32_t id_;
  // What the page has not taken yet on this channel: in the interface thread's queue or the transport.
  std::shared_ptr<Backlog> backlog_ = std::make_shared<Backlog>();
};

// One long call of the page, from its start until it is answered or dropped unanswered: its end is
// told once, from whichever thread ends it.
class CallSlot {
 public:
  explicit CallSlot(std::function<void()> on_end) : on_end_(std::move(on_end)) {}
  CallSlot(const CallSlot&) = delete;
  CallSlot& operator=(const CallSlot&) = delete;
  ~CallSlot() { end(); }
  void end() {
    if (!ended_.exchange(true)) on_end_();
  }

 private:
  std::function<void()> on_end_;
  std::atomic<bool> ended_{false};
};

// A string member of a message, or empty.
std::string text_member(const Json& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

bool same_key(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

bool shell_op_allowed(std::string_view op) {
  for (const auto& allowed : main_window_operations())
    if (allowed == op) return true;
  return false;
}

std::string shell_op_refused_text(std::string_view op) {
  return AppError::shell(fmt::format("a operação `{}` não é permitida na janela main",
                                     quoted_part(op, limits::kQuotedNameBytes)))
      .display();
}

std::string shell_op_bad_args_text(std::string_view op, std::string_view key) {
  return AppError::shell(fmt::format("argumento `{}` inválido para a operação `{}`", key, op)).display();
}

Bridge::Bridge(std::string window_label, Dispatcher& dispatcher, BridgeTransport transport, ShellOpHandler ops,
               std::string key)
    : window_(std::move(window_label)), dispatcher_(dispatcher), transport_(std::move(transport)),
      ops_(std::move(ops)), key_(std::move(key)) {}

bool Bridge::attached() const {
  return page_.with([](const PageState& p) { return p.attached; });
}

// std::function needs a copyable callable: the share travels behind a shared_ptr.
void Bridge::post_text(std::string text, std::shared_ptr<Backlog> backlog) {
  if (!attached()) {
    wipe(text);
    return;
  }
  std::weak_ptr<Bridge> weak = weak_from_this();
  auto share = std::make_shared<BacklogShare>(std::move(backlog), text.size());
  auto held = wiped_unless_sent(std::move(text));
  with_shell([&](Shell& s) {
    s.post_ui([weak, held = std::move(held), share = std::move(share)]() mutable {
      auto b = weak.lock();
      if (b && b->attached()) {
        b->interface_thread_.assert_here();
        b->transport_.send_text(std::move(*held), std::move(*share));
      }
      held.reset();
      share.reset();
    });
  });
}

void Bridge::post_binary(uint32_t channel, std::vector<uint8_t> bytes, std::shared_ptr<Backlog> backlog) {
  if (!transport_.send_binary) {
    Json m = Json::object();
    m["t"] = "chan";
    m["ch"] = channel;
    m["bytes"] = base64_encode(bytes);
    // Screen frames: the plain writer (they are the remote desktop's picture, sent many times a second).
    post_text(json::dump_compact(m), std::move(backlog));
    return;
  }
  if (!attached()) {
    wipe(bytes);
    return;
  }
  std::weak_ptr<Bridge> weak = weak_from_this();
  auto share = std::make_shared<BacklogShare>(std::move(backlog), bytes.size());
  auto held = wiped_unless_sent(std::move(bytes));
  with_shell([&](Shell& s) {
    s.post_ui([weak, channel, held = std::move(held), share = std::move(share)]() mutable {
      auto b = weak.lock();
      if (b && b->attached()) {
        b->interface_thread_.assert_here();
        b->transport_.send_binary(channel, std::move(*held), std::move(*share));
      }
      held.reset();
      share.reset();
    });
  });
}

void Bridge::reply(uint64_t id, CmdResult r) {
  std::string text;
  if (const auto* written = r ? written_answer_text(*r) : nullptr) {
    // {"t":"reply","id":N,"ok":VALUE}, as the tree of the same value would give it.
    const std::string head = fmt::format(R"({{"t":"reply","id":{},"ok":)", id);
    text.reserve(head.size() + written->size() + 1);
    text += head;
    text.append(reinterpret_cast<const char*>(written->data()), written->size());
    text += '}';
    wipe(*r);  // the text is its one copy
  } else {
    Json m = Json::object();
    m["t"] = "reply";
    m["id"] = id;
    // The answer moves into the message: a document answered is not copied. It may carry secrets
    // (a text read from the clipboard): the text is its one copy, the tree is wiped.
    if (r) m["ok"] = std::move(*r); else m["err"] = std::move(r.error());
    text = json::dump_compact_wiped(m);
    wipe(m);
  }
  r = CmdResult();
  // What a big answer was made of (its tree, the records it was written from) is free by now.
  const bool large = text.size() >= kLargeWorkBytes;
  post_text(std::move(text), answers_);
  if (large) return_freed_memory();
}

size_t& Bridge::running(CallWait lane) {
  switch (lane) {
    case CallWait::Local: return local_calls_;
    case CallWait::Quick: return quick_calls_;
    case CallWait::UserDisk: return user_disk_calls_;
    case CallWait::Server: break;
  }
  return long_calls_;
}

bool Bridge::can_start(CallWait lane) const {
  if (answers_->size() > limits::kBridgeAnswerBytesWaiting) return false;
  switch (lane) {
    case CallWait::Local: return local_calls_ < limits::kBridgeLocalCallsInFlight;
    case CallWait::Quick: return quick_calls_ < limits::kBridgeQuickCallsInFlight;
    case CallWait::UserDisk: return user_disk_calls_ < limits::kBridgeUserDiskCallsInFlight;
    case CallWait::Server: break;
  }
  return long_calls_ < limits::kBridgeCallsInFlight;
}

bool Bridge::input_held(std::function<void()> resume) {
  interface_thread_.assert_here();
  // Held calls never hold the reading: past its lane's bound a call is refused (handle()).
  if (answers_->size() <= limits::kBridgeAnswerBytesWaiting) return false;
  resume_ = std::move(resume);
  watch_answers();
  return true;
}

void Bridge::later_on_ui(std::function<void(Bridge&)> fn) {
  std::weak_ptr<Bridge> weak = weak_from_this();
  with_shell([&](Shell& s) {
    s.post_ui([weak, fn = std::move(fn)] {
      if (auto b = weak.lock()) fn(*b);
    });
  });
}

void Bridge::watch_answers() {
  if (std::exchange(answers_watched_, true)) return;
  // The watch holds no more than a weak reference: it cannot keep the bridge, or what the bridge
  // holds, past their time.
  std::weak_ptr<Bridge> weak = weak_from_this();
  answers_->when_at_most(limits::kBridgeAnswerBytesWaiting, [weak] {
    if (auto b = weak.lock()) b->later_on_ui([](Bridge& b) {
      b.answers_watched_ = false;
      b.pump();
    });
  });
}

void Bridge::park(ParkedCall call, bool front) {
  CallWait lane = call.lane;
  if (front) parked_.push_front(std::move(call));
  else parked_.push_back(std::move(call));
  if (answers_->size() > limits::kBridgeAnswerBytesWaiting) watch_answers();
  // Room came meanwhile (the ending call's turn has not come yet): it starts from the loop.
  else if (can_start(lane)) later_on_ui([](Bridge& b) { b.pump(); });
}

void Bridge::call_ended(CallWait lane) {
  size_t& n = running(lane);
  if (n > 0) --n;
  pump();
}

void Bridge::pump() {
  interface_thread_.assert_here();
  for (CallWait lane : {CallWait::Quick, CallWait::Server, CallWait::Local, CallWait::UserDisk}) {
    while (!parked_.empty(lane) && can_start(lane)) {
      ParkedCall call = parked_.take_front(lane);
      run_guarded([&] { handle(call.text, &call); });
    }
  }
  if (!parked_.empty() && answers_->size() > limits::kBridgeAnswerBytesWaiting) watch_answers();
  if (resume_ && answers_->size() <= limits::kBridgeAnswerBytesWaiting) std::exchange(resume_, nullptr)();
}

void Bridge::emit(const std::string& event, const Json& payload) {
  bool wanted = page_.with([&](const PageState& p) { return p.attached && p.listening.count(event) != 0; });
  if (!wanted) return;
  Json m = Json::object();
  m["t"] = "event";
  m["event"] = event;
  m["payload"] = payload;
  post_text(page_message_text(m), answers_);
}

void Bridge::detach() {
  page_.with([](PageState& p) {
    p.attached = false;
    p.listening.clear();
  });
  // What waited for the page goes with it: parked calls never start, the transport is not resumed;
  // but the saves and the closes the page asked for are carried out (their answers reach nobody).
  // What the page opened and still runs ends, wherever it is (opening or running), through its
  // group's close.
  auto forget = [](Bridge& b) {
    auto kept = b.parked_.take_unless([](const ParkedCall& c) { return !c.saves && !c.closes; });
    b.parked_.clear();
    b.resume_ = nullptr;
    for (auto& call : kept) run_guarded([&] { b.handle(call.text, &call); });
    auto opened = std::exchange(b.opened_, {});
    for (const auto& entry : opened) {
      const std::string& group = entry.first.first;
      const std::string& session = entry.first.second;
      if (entry.second.ended(session)) continue;
      run_guarded([&] { b.dispatcher_.end_session(group, session, b.window_); });
    }
  };
  bool here = false;
  with_shell([&](Shell& s) {
    here = s.on_ui_thread();
    // Held until then: the saves must not go with the bridge.
    if (!here) s.post_ui([self = shared_from_this(), forget] { forget(*self); });
  });
  if (here) forget(*this);
}

namespace {

// The id of a message, when it is one the page can have given: an integer from 0 to 2^53 (the page's
// numbers are doubles).
std::optional<uint64_t> readable_id(const Json& v) {
  if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<int64_t>() >= 0)) return std::nullopt;
  uint64_t id = v.get<uint64_t>();
  if (id > (uint64_t(1) << 53)) return std::nullopt;
  return id;
}

std::string invalid_message_text(std::string_view reason) {
  return AppError::shell(fmt::format("mensagem inválida da página: {}", reason)).display();
}

std::string lane_full_text(CallWait lane) {
  const char* kind = lane == CallWait::Server ? "que esperam um servidor"
                     : lane == CallWait::Local ? "de trabalho local longo"
                     : lane == CallWait::UserDisk ? "que esperam um disco do usuário"
                                               : "rápidas";
  return AppError::shell(fmt::format("chamadas {} demais aguardando a vez (até {} ou {} MiB); esta foi recusada",
                                     kind, limits::kBridgeParkedCalls, limits::kBridgeParkedBytes >> 20))
      .display();
}

}  // namespace

void Bridge::refuse(std::string_view text, const Json* parsed, const std::string& reason) {
  // The id and key of a message that could not be read whole are looked up without building it.
  std::map<std::string, Json> members;
  if (parsed && parsed->is_object()) {
    for (const char* k : {"id", "k"})
      if (auto it = parsed->find(k); it != parsed->end() && !it->is_structured()) members[k] = *it;
  } else if (!parsed) {
    members = json::peek_scalar_members(text, {"id", "k"});
  }
  std::optional<uint64_t> id;
  if (auto it = members.find("id"); it != members.end()) id = readable_id(it->second);
  bool keyed = key_.empty() || (members.count("k") && members["k"].is_string() &&
                                same_key(members["k"].get<std::string>(), key_));
  if (id && keyed && attached()) {
    reply(*id, tl::unexpected(invalid_message_text(reason)));
    return;
  }
  log_notice(fmt::format("mensagem da página descartada (janela {}, {} bytes): {}{}", window_, text.size(), reason,
                         id ? "" : "; sem id legível"));
}

void Bridge::on_message(std::string_view text) {
  interface_thread_.assert_here();
  handle(text, nullptr);
}

void Bridge::cancel_held(const std::string& group, const std::string& session) {
  if (session.empty()) return;
  auto cancelled = parked_.take_unless(
      [&](const ParkedCall& c) { return c.group != group || c.session != session; });
  for (auto& c : cancelled) reply(c.id, tl::unexpected(c.cancelled_text));
  // Room in the queue: the page's reading may go on.
  if (!cancelled.empty()) later_on_ui([](Bridge& b) { b.pump(); });
}

uint64_t Bridge::note_session(const SessionNaming& naming, const std::string& session) {
  if (session.empty()) return 0;
  auto key = std::make_pair(naming.group, session);
  if (naming.role == SessionNaming::Role::Closes) {
    opened_.erase(key);
    return 0;
  }
  if (naming.role != SessionNaming::Role::Opens || naming.outlives_page) return 0;
  if (opened_.size() >= prune_at_) prune_sessions();
  ListedSession& listed = opened_[key];
  if (listed.listing == 0) {
    listed.listing = ++last_listing_;
    listed.runs = naming.runs;
  }
  ++listed.opening;
  return listed.listing;
}

void Bridge::opening_answered(const std::pair<std::string, std::string>& key, uint64_t listing, bool opened) {
  auto it = opened_.find(key);
  if (it == opened_.end() || it->second.listing != listing) return;  // closed meanwhile
  ListedSession& listed = it->second;
  if (listed.opening > 0) --listed.opening;
  if (opened) listed.opened = true;
  if (listed.opening == 0 && !listed.opened) opened_.erase(it);
}

void Bridge::prune_sessions() {
  std::erase_if(opened_, [](const auto& entry) { return entry.second.ended(entry.first.second); });
  // Pruned again once the list has doubled: each entry is looked at a bounded number of times.
  prune_at_ = std::max<size_t>(64, 2 * opened_.size());
}

bool Bridge::close_taken(const SessionNaming& naming, const std::string& session) const {
  if (session.empty() || parked_.holds_close(naming.group, session)) return false;
  return opened_.count(std::make_pair(naming.group, session)) != 0 || (naming.exists && naming.exists(session));
}

void Bridge::handle(std::string_view text, ParkedCall* parked) {
  if (text.size() > limits::kBridgeMessageBytes) {
    refuse(text, nullptr,
           fmt::format("{} bytes, acima do limite de {} bytes", text.size(), limits::kBridgeMessageBytes));
    return;
  }
  auto parsed = json::parse_lenient(text);
  if (!parsed) {
    refuse(text, nullptr, "JSON inválido: " + parsed.error());
    return;
  }
  // The tree may hold the page's secrets (what was not moved into the call): wiped on every way out.
  struct WipedTree {
    Json& tree;
    ~WipedTree() { wipe(tree); }
  } wiped{*parsed};
  const Json& m = *parsed;
  if (!m.is_object()) {
    refuse(text, &m, "não é um objeto");
    return;
  }
  if (!key_.empty() && !same_key(text_member(m, "k"), key_)) {
    log_notice(fmt::format("mensagem da página sem a chave da janela {} descartada", window_));
    return;
  }
  // Once the page has gone, only the saves and closes it asked for still run (their answers reach
  // nobody).
  const bool after_page = parked && (parked->saves || parked->closes) && !attached();
  if (!attached() && !after_page) return;
  std::string t = text_member(m, "t");
  if (t == "listen" || t == "unlisten") {
    auto it = m.find("event");
    if (it == m.end() || !it->is_string()) {
      refuse(text, &m, "`event` ausente ou não é um texto");
      return;
    }
    std::string event = it->get<std::string>();
    page_.with([&](PageState& p) {
      if (t == "listen") p.listening.insert(event);
      else p.listening.erase(event);
    });
    return;
  }
  auto id_it = m.find("id");
  std::optional<uint64_t> maybe_id;
  if (id_it != m.end()) maybe_id = readable_id(*id_it);
  if (!maybe_id) {
    refuse(text, &m, "`id` ausente ou não é um inteiro de 0 a 2^53");
    return;
  }
  uint64_t id = *maybe_id;
  std::string cmd = text_member(m, "cmd");
  std::string op = text_member(m, "op");
  // Commands answered inside the dispatcher's call and refusals are handled at once, whatever waits.
  // A task command starts only while the page has room for it in the lane of what it waits on (a
  // server, long local work, nothing that lasts, a disk the user picked), and in the order the page
  // sent it within that lane: ending, stopping, locking and saving never wait behind the network, nor
  // the data folder's calls behind the user's disk. Shell operations are the user's own doing on the interface thread (most
  // answer at once): they start at once, and one not answered yet (a dialog) counts among the long
  // calls.
  const CommandTraits* traits = t == "invoke" ? dispatcher_.traits(cmd) : nullptr;
  const bool task = traits && !dispatcher_.answers_at_once(cmd);
  const CallWait lane = task ? traits->wait : CallWait::Quick;
  const bool waits = task;
  const bool op_call = t == "op" && ops_ && shell_op_allowed(op);

  std::weak_ptr<Bridge> weak = weak_from_this();
  // The call's place among the long calls, taken when it starts (it may wait in the queue first).
  auto slot = std::make_shared<std::shared_ptr<CallSlot>>();
  auto take_place = [&](CallWait of) {
    ++running(of);
    *slot = std::make_shared<CallSlot>([weak, of] {
      if (auto b = weak.lock()) b->later_on_ui([of](Bridge& b) { b.call_ended(of); });
    });
  };
  // An opening's entry in the page's list of sessions, set once the call is noted there.
  struct Listing {
    std::pair<std::string, std::string> key;
    uint64_t number = 0;
  };
  auto listing = std::make_shared<Listing>();
  auto reply_fn = [weak, id, slot, listing](CmdResult r) {
    if (auto b = weak.lock()) {
      if (listing->number != 0) {
        const bool opened = r.has_value();
        b->later_on_ui([listing, opened](Bridge& b) { b.opening_answered(listing->key, listing->number, opened); });
      }
      b->reply(id, std::move(r));
    }
    if (*slot) (*slot)->end();
  };
  // The arguments stay in the tree (wiped with it) until the call takes them.
  auto take_args = [&]() -> Json {
    auto it = parsed->find("args");
    return it == parsed->end() ? Json::object() : std::move(*it);
  };
  if (t == "op") {
    if (!op_call) {
      reply(id, tl::unexpected(shell_op_refused_text(op)));
      return;
    }
    Json args = take_args();
    take_place(CallWait::Server);
    ops_(op, args, reply_fn);
    wipe(args);  // page text (a clipboard's) the operation has copied what it needs of
    return;
  }
  if (t != "invoke") {
    reply(id, tl::unexpected(invalid_message_text("tipo `t` desconhecido")));
    return;
  }
  auto channels = [weak](const Json& ref) -> PageChannelPtr {
    auto k = ref["__channel"].get<uint64_t>();
    if (k > UINT32_MAX) return nullptr;
    return std::make_shared<BridgeChannel>(weak, uint32_t(k));
  };
  Invocation inv(cmd, take_args(), window_, reply_fn, channels);
  if (!traits) {
    reply(id, tl::unexpected(command_not_found_text(cmd)));
    return;
  }
  const auto& naming = traits->session;
  std::string session = naming && naming->session_of ? naming->session_of(inv.args()) : std::string();
  const bool closes = naming && naming->role == SessionNaming::Role::Closes;
  auto must_wait = [&] { return waits && !after_page && ((!parked && !parked_.empty(lane)) || !can_start(lane)); };
  // The page's reading goes on whatever a lane holds: a call past its lane's bound is refused before
  // anything of it is done (no receipt, no session's calls cancelled, nothing in the page's list),
  // and the other lanes, the commands answered at once and the closes are read and run. A close is
  // taken past the bound while what it ends exists: the page is never told a close was refused after
  // part of it happened.
  if (!parked && must_wait() && parked_.full(lane) && !(closes && close_taken(*naming, session))) {
    reply(id, tl::unexpected(lane_full_text(lane)));
    return;
  }
  if (parked) inv.receipt() = std::move(parked->receipt);
  else dispatcher_.receive(inv);
  // A close ends the calls of its session that still wait, as its body ends those that run: those
  // that came before it, so once, when it comes (a close that waited its turn in a lane ends no
  // opening the page sent after it).
  if (closes && !parked) cancel_held(naming->group, session);
  if (naming && !parked && !after_page) {
    listing->key = std::make_pair(naming->group, session);
    listing->number = note_session(*naming, session);
  } else if (parked) {
    listing->key = std::make_pair(parked->group, parked->session);
    listing->number = parked->listing;
  }
  if (must_wait()) {
    ParkedCall call;
    call.text = std::string(text);
    call.id = id;
    call.lane = lane;
    call.receipt = std::move(inv.receipt());
    if (naming) {
      call.group = naming->group;
      call.session = std::move(session);
      call.cancelled_text = naming->cancelled_text;
    }
    call.saves = traits->saves;
    call.closes = closes;
    call.listing = listing->number;
    park(std::move(call), parked != nullptr);
    return;
  }
  if (waits) take_place(lane);
  dispatcher_.invoke(std::move(inv));
}

}  // namespace sk
