/*
 * Opens RDP sessions and carries their traffic in both directions. `rdp_open` resolves the secret,
 * registers the session's input sender under its id, starts a detached thread for the protocol and
 * spawns the event pump, then answers without waiting for the connection. The thread's messages
 * pass through the pump, which keeps certificate questions back for the trust store and forwards
 * the rest to the interface. Input goes the other way, looked up by session id in the shared
 * `rdp_sessions` map. The "closed" event ends a session: the pump takes the entry out of the map
 * before passing the event on.
 */
#include "rdp/mod.hpp"

#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include <openssl/crypto.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "lib/fatal.hpp"
#include "lib/text.hpp"
#include "rdp/session.hpp"
#include "state/app_state.hpp"

#include "hostkey/trust_store.hpp"
#include "vault/secrets.hpp"

namespace sk {

// Each copy of the parameters wipes its own password. OPENSSL_cleanse is used because a plain
// memset just before the memory is freed may be optimised away.
RdpSessionParams::~RdpSessionParams() {
  if (!password.empty()) OPENSSL_cleanse(password.data(), password.size());
}

// --- argument records ----------------------------------------------------------

namespace json {

JResult<RdpSecurity> read_rdp_security(const Json& v) {
  return read_enum<RdpSecurity>(v, "RdpSecurity",
                                {{"auto", RdpSecurity::Auto},
                                 {"nla", RdpSecurity::Nla},
                                 {"tls", RdpSecurity::Tls},
                                 {"rdp", RdpSecurity::Rdp}});
}

JResult<RdpConfig> read_rdp_config(const Json& v) {
  RdpConfig c;
  Record r("struct RdpConfig");
  r.required("host", c.host, read_string)
      .defaulted("port", c.port, read_u16)
      .defaulted("username", c.username, read_string)
      .optional("domain", c.domain, read_string)
      .defaulted("security", c.security, read_rdp_security)
      .optional("keyboardLayout", c.keyboard_layout, read_u32)
      .defaulted("clipboard", c.clipboard, read_bool);
  if (auto err = r.read(v)) return jfail(std::move(*err));
  return c;
}

JResult<RdpOpenArgs> read_rdp_open_args(const Json& v) {
  RdpOpenArgs a;
  Record r("struct RdpOpenArgs");
  r.required("sessionId", a.session_id, read_string)
      .required("connectionId", a.connection_id, read_string)
      .required("rdp", a.rdp, read_rdp_config)
      .required("width", a.width, read_u16)
      .required("height", a.height, read_u16)
      .optional("secret", a.secret, read_secret);
  if (auto err = r.read(v)) return jfail(std::move(*err));
  return a;
}

}  // namespace json

// --- derived values ------------------------------------------------------------

uint32_t parse_keyboard_layout_name(std::string_view name) {
  while (!name.empty() && name.back() == '\0') name.remove_suffix(1);
  // One sign at most is removed, so "++409" fails at its second plus and gives 0.
  if (!name.empty() && name.front() == '+') name.remove_prefix(1);
  if (name.empty()) return 0;
  // The value is kept in 64 bits so that the range check after each digit sees an overflow before
  // it can wrap. "0000040C" gives 4 * 256 + 12 = 1036; "100000000" exceeds 32 bits at its ninth
  // digit and gives 0. Leading zeros do not count against the range.
  uint64_t v = 0;
  for (char c : name) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return 0;
    v = v * 16 + uint64_t(d);
    if (v > 0xFFFFFFFFull) return 0;
  }
  return uint32_t(v);
}

// This platform has no Windows layout name; the locale's language and region stand in for it.
static std::string system_keyboard_layout_name() {
  static const std::pair<const char*, const char*> kLocales[] = {
      {"pt_BR", "00000416"}, {"pt_PT", "00000816"}, {"en_US", "00000409"}, {"en_GB", "00000809"},
      {"de_DE", "00000407"}, {"de_CH", "00000807"}, {"fr_FR", "0000040C"}, {"fr_CA", "00001009"},
      {"es_ES", "0000040A"}, {"es_MX", "0000080A"}, {"it_IT", "00000410"}, {"nl_NL", "00000413"},
      {"sv_SE", "0000041D"}, {"nb_NO", "00000414"}, {"da_DK", "00000406"}, {"fi_FI", "0000040B"},
      {"pl_PL", "00000415"}, {"ru_RU", "00000419"}, {"ja_JP", "00000411"}, {"cs_CZ", "00000405"},
  };
  std::string lang;
  for (const char* var : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* v = std::getenv(var);
    // The first variable with a value decides alone, even if the table does not know it: with
    // LC_ALL=C and LANG=pt_BR the result is the final default, not the Brazilian layout.
    if (v && *v) {
      lang = v;
      break;
    }
  }
  // Only the start has to match, so an encoding suffix does no harm: "pt_BR.UTF-8" finds
  // "00000416", which is read as 1046.
  for (const auto& [loc, name] : kLocales)
    if (lang.rfind(loc, 0) == 0) return name;
  return "00000409";
}

uint32_t system_keyboard_layout() { return parse_keyboard_layout_name(system_keyboard_layout_name()); }

static bool valid_utf8(std::string_view s) {
  int32_t i = 0, n = int32_t(s.size());
  while (i < n) {
    UChar32 c;
    // U8_NEXT moves `i` past the sequence it read and sets `c` negative when that sequence is
    // malformed.
    U8_NEXT(s.data(), i, n, c);
    if (c < 0) return false;
  }
  return true;
}

std::string rdp_client_name() {
  for (const char* var : {"COMPUTERNAME", "HOSTNAME"}) {
    const char* v = std::getenv(var);
    // A name that is not valid UTF-8 is passed over, and the next variable gets its turn.
    if (v && valid_utf8(v)) return v;
  }
  return "Skarvel";
}

std::string rdp_thread_name(std::string_view session_id) {
  // The cut counts bytes, not characters. With the prefix the name has at most 12 bytes:
  // "a1b2c3d4-e5" gives "rdp-a1b2c3d4".
  std::string part(session_id.substr(0, std::min<size_t>(8, session_id.size())));
  // A NUL cannot be part of a thread name; stop there.
  if (auto p = part.find('\0'); p != std::string::npos) part.resize(p);
  return "rdp-" + part;
}

// --- the session thread ----------------------------------------------------------

static Task<void> run_session_into(RdpSessionParams params, InputReceiver* input, const UiSender* ui,
                                   std::optional<SessionEnd>* out) {
  // If the driver throws, `*out` stays empty, which the session thread reports as an internal
  // error.
  auto r = co_await rdp_run_session(std::move(params), input, ui);
  *out = std::move(r);
}

void rdp_session_thread(RdpSessionParams params, InputReceiver input, UiSender ui) {
  // The driver gets pointers to `end`, `input` and `ui`, so all three must outlive the runtime.
  // That is why they live outside the block that holds `ctx`.
  std::optional<SessionEnd> end;
  bool internal = false;
  {
    asio::io_context ctx(1);
    // When the driver is done the runtime stops: tasks still on it (an abandoned connect attempt,
    // the relay's pumps) are dropped with it.
    asio::co_spawn(ctx, run_session_into(std::move(params), &input, &ui, &end),
                   [&internal, &ctx](std::exception_ptr e) {
                     // Without this, run() would go on for as long as other tasks still had work
                     // pending.
                     ctx.stop();
                     if (!e) return;
                     internal = true;
                     // Rethrowing inside the guard hands the driver's exception to the same
                     // handling as one that escapes run(). The flag is set first, so the outcome
                     // does not depend on that handling.
                     run_guarded([&] { std::rethrow_exception(e); });
                   });
    for (;;) {
      bool ok = run_guarded([&] { ctx.run(); });
      if (ok) break;
      internal = true;  // an exception escaped a handler; the session cannot be trusted any more
      break;
    }
    // The receiver must not be posted to once its runtime is gone.
    input.close();
  }
  RdpControlEvent closed;
  // An internal failure outweighs a result the driver may already have stored. The runtime is
  // destroyed by now, so no task left on it can send anything after the closing event.
  if (internal || !end) closed = RdpControlEvent::closed("erro interno no cliente RDP", true);
  else closed = RdpControlEvent::closed(end->text, end->failed);
  rdp_send_control_event(ui, closed);
  ui.reset();
}

// --- rdp_open ----------------------------------------------------------------------

static void remove_own_entry(const std::string& session_id, const std::shared_ptr<RdpSessionHandle>& own) {
  // Passing the entry along with the id keeps a session that ends late from removing a newer one
  // registered under the same id.
  app_state().rdp_sessions.remove_if_own(session_id, own);
}

Task<Status> rdp_open(RdpOpenArgs args, ChannelPtr on_event) {
  std::string host = trim_unicode_ws(args.rdp.host);
  if (host.empty()) co_return fail_msg("informe o host");

  std::string connection_id = args.connection_id;
  std::optional<Secret> passed = args.secret;
  auto state = app_state_ptr();
  Secret secret = co_await resolve_connection_secret(state->vault, connection_id, passed);
  RdpSessionParams p;
  p.host = host;
  p.port = args.rdp.port;
  p.username = trim_unicode_ws(args.rdp.username);
  p.password = secret.password ? secret.password->plain_copy() : std::string();
  secret = Secret{};  // the secret strings wipe themselves
  args.secret.reset();
  p.domain = args.rdp.domain;
  p.security = args.rdp.security;
  p.keyboard_layout = args.rdp.keyboard_layout ? *args.rdp.keyboard_layout : system_keyboard_layout();
  p.client_name = rdp_client_name();
  p.width = args.width;
  p.height = args.height;
  p.connect_timeout_secs = 15;

  auto [in_tx, in_rx] = make_channel<Input>();
  auto [ui_tx, ui_rx] = make_channel<std::vector<uint8_t>>();
  auto entry = std::make_shared<RdpSessionHandle>(in_tx);
  // The entry is registered before the thread and the pump exist, so the pump cannot handle
  // "closed" before there is an entry to remove. If the thread fails to start, the entry is taken
  // out again below.
  app_state().rdp_sessions.insert(args.session_id, entry);

  std::string name = rdp_thread_name(args.session_id);
  try {
    // The lambda is mutable so that the parameters and the receiver can be moved on into the
    // session instead of copied.
    std::thread t([name, p = std::move(p), rx = std::move(in_rx), ui = ui_tx]() mutable {
      // Linux limits a thread name to 15 bytes plus the terminator and refuses a longer one
      // outright.
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      rdp_session_thread(std::move(p), std::move(rx), std::move(ui));
    });
    // Nobody joins this thread; its end is learned from the "closed" event.
    t.detach();
  } catch (const std::system_error& e) {
    remove_own_entry(args.session_id, entry);
    co_return fail_msg(std::string("não foi possível iniciar o cliente RDP: ") + e.code().message());
  }
  // The thread holds its own copy of the sender. One kept here could hold the channel open after
  // the session ended, and the pump would go on waiting.
  ui_tx.reset();
  spawn_task(asio::make_strand(Runtime::get().io()),
             rdp_event_pump(host, args.rdp.port, args.session_id, std::move(ui_rx), in_tx, on_event, entry));
  co_return Status{};
}

// --- the event pump -------------------------------------------------------------------

namespace {
struct EventHead {
  std::string type;
  std::optional<std::string> fingerprint;
};

std::optional<EventHead> read_event_head(const std::vector<uint8_t>& msg) {
  // Rectangles and pointer images are turned away by their first byte, without any JSON parsing.
  if (msg.empty() || msg[0] != kRdpMsgControl) return std::nullopt;
  std::string_view text(reinterpret_cast<const char*>(msg.data()) + 1, msg.size() - 1);
  json::ParseOptions opts;
  opts.refuse_duplicates = true;
  auto parsed = json::parse_document(text, opts);
  if (!parsed) return std::nullopt;
  EventHead h;
  json::Record r("struct EventHead");
  r.required("type", h.type, json::read_string).optional("fingerprint", h.fingerprint, json::read_string);
  r.allow_array(false);
  // An unreadable control event gives no head, but the pump still forwards its bytes unchanged.
  if (!parsed->is_object() || r.read(*parsed)) return std::nullopt;
  return h;
}
}  // namespace

Task<void> rdp_cert_check_task(InputSender input, std::string host, uint16_t port,
                               std::optional<std::string> fingerprint) {
  HostKeyRequest req;
  req.kind = "rdp";
  req.host = host;
  req.port = port;
  req.algorithm = "X.509";
  req.fingerprint = fingerprint.value_or("");
  auto state = app_state_ptr();
  auto r = co_await state->trust_store.verify_host_key(std::move(req));
  // An error from the trust store counts as a refusal, just like a plain no.
  bool accept = r.has_value() && *r;
  input.send(Input::cert_answer(accept));
}

Task<void> rdp_event_pump(std::string host, uint16_t port, std::string session_id, UiReceiver ui,
                          InputSender input, ChannelPtr on_event, std::shared_ptr<RdpSessionHandle> own_entry) {
  for (;;) {
    auto msg = co_await ui.recv();
    if (!msg) break;
    if (auto head = read_event_head(*msg)) {
      if (head->type == "cert") {
        // The check runs as its own task, so the pump keeps forwarding messages while the verdict
        // is pending. The question itself is not forwarded.
        spawn_task(rdp_cert_check_task(input, host, port, head->fingerprint));
        continue;
      }
      // The entry goes before the interface hears of the end, so input sent in response to
      // "closed" no longer finds this session.
      if (head->type == "closed") remove_own_entry(session_id, own_entry);
    }
    // The guard keeps a failed delivery from ending the pump, which must still see the later
    // "closed" message.
    run_guarded([&] { on_event->send_bytes(std::move(*msg)); });
  }
}

// --- input ---------------------------------------------------------------------------------

void rdp_send_inputs(const std::string& session_id, const std::vector<Json>& events) {
  auto entry = app_state().rdp_sessions.find(session_id);
  // Input for an unknown or already ended session is dropped without an error.
  if (!entry) return;
  for (const auto& v : events) {
    auto in = deserialize_rdp_input(v);
    // An unreadable event is skipped alone; the rest of the batch still goes through.
    if (!in) continue;
    // A verdict may come only from `rdp_cert_check_task`; otherwise the interface could answer a
    // certificate question past the trust store.
    if (in->kind == Input::Kind::CertAnswer) continue;
    // Once a send fails, the remaining events are not tried.
    if (!entry->input.send(*in)) break;
  }
}

}  // namespace sk
