#include "rdp/open.hpp"

#include <openssl/crypto.h>

#include "lib/text.hpp"
#include "rdp/event_pump.hpp"
#include "rdp/session_map.hpp"
#include "rdp/session_params.hpp"
#include "rdp/session_thread.hpp"
#include "state/app_state.hpp"
#include "vault/secrets.hpp"

namespace sk {

Task<Status> rdp_open(RdpOpenArgs args, PageChannelPtr on_event) {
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
  passed.reset();
  args.secret.reset();
  p.domain = args.rdp.domain;
  p.security = args.rdp.security;
  p.keyboard_layout = args.rdp.keyboard_layout ? *args.rdp.keyboard_layout : system_keyboard_layout();
  p.client_name = rdp_client_name();
  p.width = args.width;
  p.height = args.height;
  p.connect_timeout_secs = 15;

  auto [in_tx, in_rx] = make_thread_queue<Input>();
  auto [ui_tx, ui_rx] = make_thread_queue<UiMessage>();
  auto entry = std::make_shared<RdpSessionHandle>(in_tx);
  register_rdp_session(args.session_id, entry);

  auto not_started = start_rdp_session_thread(args.session_id, std::move(p), std::move(in_rx), std::move(ui_tx));
  if (not_started) {
    remove_rdp_session(args.session_id, entry);
    co_return fail_msg("não foi possível iniciar o cliente RDP: " + *not_started);
  }
  spawn_task(asio::make_strand(Runtime::get().io()),
             rdp_event_pump(host, args.rdp.port, args.session_id, std::move(ui_rx), in_tx, on_event, entry));
  co_return Status{};
}

}  // namespace sk
