#include "rdp/open.hpp"

#include <atomic>

#include "lib/secret_string.hpp"
#include "lib/text.hpp"
#include "rdp/event_pump.hpp"
#include "rdp/input_forwarding.hpp"
#include "rdp/protocol_library.hpp"
#include "rdp/session_map.hpp"
#include "rdp/session_params.hpp"
#include "rdp/session_thread.hpp"
#include "state/app_state.hpp"
#include "vault/secrets.hpp"

namespace sk {

namespace {

std::atomic<int64_t> connect_time_secs{15};

}  // namespace

std::chrono::seconds rdp_connect_time() { return std::chrono::seconds(connect_time_secs.load()); }
void set_rdp_connect_time(std::chrono::seconds time) { connect_time_secs.store(time.count()); }

Task<Status> rdp_open(RdpOpenArgs args, PageChannelPtr on_event, std::shared_ptr<Opening> opening) {
  if (!opening) opening = rdp_openings().begin(args.session_id);
  // Closed while it waited for its turn: nothing starts.
  if (opening->cancelled()) co_return fail_msg(kCancelledText);
  std::string host = trim_unicode_ws(args.rdp.host);
  if (host.empty()) co_return fail_msg("informe o host");
  // The protocol library is loaded by the first session, off the runtime's threads.
  auto load = [] { return load_rdp_protocol_library(); };
  auto library = co_await run_blocking(load);
  if (!library) co_return fail_msg("não foi possível carregar o cliente RDP: " + library.error());

  std::string connection_id = args.connection_id;
  std::optional<Secret> passed = args.secret;
  auto state = app_state_ptr();
  Secret secret = co_await resolve_connection_secret(state->vault, connection_id, passed);
  RdpSessionParams p;
  p.host = host;
  p.port = args.rdp.port;
  p.username = trim_unicode_ws(args.rdp.username);
  // Only the password is used; the other copies of the secret wipe themselves as they go.
  if (secret.password) p.password = std::move(*secret.password);
  secret = Secret{};
  passed.reset();
  args.secret.reset();
  if (args.rdp.domain && !trim_unicode_ws(*args.rdp.domain).empty()) p.domain = args.rdp.domain;
  p.security = args.rdp.security;
  p.keyboard_layout = args.rdp.keyboard_layout ? *args.rdp.keyboard_layout : system_keyboard_layout();
  p.client_name = rdp_client_name();
  p.width = args.width;
  p.height = args.height;
  p.connect_timeout_secs = uint64_t(rdp_connect_time().count());
  p.library = *library;

  auto inputs = make_mailbox<Input>();
  RdpInputSender input(inputs);
  auto messages = make_mailbox<UiMessage>();
  auto close = CancelToken::make();
  auto entry = std::make_shared<RdpSessionHandle>(input, close);
  // Closed meanwhile: an opening of the id that came after the close may take the id; this one
  // takes nothing.
  if (opening->cancelled()) co_return fail_msg(kCancelledText);
  app_state().rdp_sessions.insert(args.session_id, entry);
  // A close that came before the session was registered cancelled the opening: nothing starts.
  if (opening->cancelled()) {
    app_state().rdp_sessions.remove_if_own(args.session_id, entry);
    co_return fail_msg(kCancelledText);
  }

  auto not_started = start_rdp_session_thread(args.session_id, std::move(p), std::move(inputs),
                                              UiSender(messages), std::move(close));
  if (not_started) {
    app_state().rdp_sessions.remove_if_own(args.session_id, entry);
    co_return fail_msg("não foi possível iniciar o cliente RDP: " + *not_started);
  }
  spawn_task(asio::make_strand(Runtime::get().io()),
             rdp_event_pump(host, args.rdp.port, args.session_id, std::move(messages), std::move(input), on_event,
                            std::move(entry)));
  co_return Status{};
}

}  // namespace sk
