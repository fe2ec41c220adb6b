// ftp_connect: TCP, TLS as the session's security asks, the certificate check through the trust
// store, login, TYPE I, the data mode, the listing probe (FEAT) and, once per session, the home folder.
#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "files/ftp/session.hpp"
#include "hostkey/trust_store.hpp"
#include "lib/files.hpp"
#include "lib/net.hpp"
#include "lib/secret_string.hpp"
#include "lib/text.hpp"
#include "ssh/cancellable.hpp"
#include "state/app_state.hpp"

namespace sk {

namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

AppError tcp_failure(const TcpConnectError& e) {
  switch (e.kind) {
    case TcpConnectError::Kind::Resolve: return ftp_connection_error(e.resolver_text);
    case TcpConnectError::Kind::NoAddress: return ftp_connection_error("no address found");
    default: return ftp_connection_error(e.code.message());
  }
}

// Step 2 after TCP: the greeting and, for explicit security, the TLS upgrade.
Task<Result<std::unique_ptr<FtpControl>>> ftp_connect_stream(FtpConfig config, asio::ip::tcp::socket sock,
                                                             std::shared_ptr<PinSlot> pin,
                                                             std::shared_ptr<FtpOpenConnections> open) {
  auto control = std::make_unique<FtpControl>(std::make_unique<FtpStream>(std::move(sock)), config.host, std::move(open));
  if (control->session_ended()) co_return fail(ftp_session_ended());
  if (config.security == FtpSecurity::Implicit) {
    SK_CO_TRY(tls, FtpsConfig::create(pin));
    auto h = co_await control->start_implicit_tls(tls);
    if (!h) co_return fail(h.error());
    auto g = co_await control->read_greeting();
    if (!g) co_return fail(g.error());
    // Data connections are protected like the control connection.
    auto p = co_await control->protect_data();
    if (!p) co_return fail(p.error());
    co_return std::move(control);
  }
  auto g = co_await control->read_greeting();
  if (!g) co_return fail(g.error());
  if (config.security == FtpSecurity::Explicit) {
    SK_CO_TRY(tls, FtpsConfig::create(pin));
    // A refused AUTH TLS or PROT P fails the connect: never a fall-back to clear text.
    auto u = co_await control->upgrade_tls(tls);
    if (!u) co_return fail(u.error());
  }
  co_return std::move(control);
}

// The user and password sent at login: a blank user is anonymous.
std::pair<std::string, SecretString> login_credentials(const FtpSession& session) {
  std::string user = trim_unicode_ws(session.config.username);
  if (!user.empty()) return {user, session.password};
  return {"anonymous", session.password.empty() ? SecretString("pomelix@") : session.password};
}

bool is_listing_feature(const std::string& name) {
  auto upper = [](std::string s) {
    for (auto& c : s)
      if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return s;
  };
  std::string u = upper(name);
  return u == "MLSD" || u == "MLST";
}

}  // namespace

Task<Result<std::unique_ptr<FtpControl>>> ftp_connect(FtpSession& session, std::shared_ptr<CancelToken> cancel) {
  const FtpConfig& cfg = session.config;
  auto pin = std::make_shared<PinSlot>();
  auto ex = co_await asio::this_coro::executor;

  // 2. Connect within the deadline: name resolution, TCP, greeting, TLS.
  const SteadyTime deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(std::max<uint32_t>(cfg.connect_timeout_secs, 1));
  auto tcp = co_await connect_tcp(cfg.host, cfg.port, deadline);
  if (!tcp) {
    if (tcp.error().kind == TcpConnectError::Kind::TimedOut) co_return fail_msg(connect_timeout_text(cfg.host, cfg.port));
    co_return fail(tcp_failure(tcp.error()));
  }
  asio::steady_timer expiry_timer(ex, deadline);
  auto connecting = ftp_connect_stream(cfg, std::move(*tcp), pin, session.open);
  auto expiry = expiry_timer.async_wait(asio::use_awaitable);
  auto which = co_await (std::move(connecting) || std::move(expiry));
  if (which.index() == 1) co_return fail_msg(connect_timeout_text(cfg.host, cfg.port));
  auto connected = std::move(std::get<0>(which));
  if (!connected) co_return fail(connected.error());
  std::unique_ptr<FtpControl> control = std::move(*connected);

  // 3. The certificate, through the trust store.
  if (cfg.security != FtpSecurity::None) {
    auto der = pin->with([](const std::optional<std::vector<uint8_t>>& d) { return d; });
    if (!der) co_return fail_msg("o servidor não apresentou certificado TLS");
    HostKeyRequest req{"ftps", cfg.host, cfg.port, "X.509", cert_fingerprint_sha256(*der)};
    auto state = app_state_ptr();
    // The prompt ends with this attempt: a close of the opening, the session's end, the server gone,
    // and every way out of here.
    PromptAttempt attempt_end(cancel);
    const std::shared_ptr<CancelToken>& attempt = attempt_end.token();
    FtpConnectionWatch session_end;
    if (!session_end.watch(session.open, ex, [attempt] { attempt->cancel(); })) attempt->cancel();
    auto checking = state->trust_store.verify_host_key(std::move(req), PromptScope{attempt});
    auto watching = control->until_server_leaves();
    auto which = co_await (std::move(checking) || std::move(watching));
    session_end.reset();
    if (session.open->ended()) co_return fail(ftp_session_ended());
    if (attempt->cancelled()) co_return fail_msg(kSshCancelledText);
    if (which.index() == 1) co_return fail(ftp_connection_error("connection closed by the server"));
    auto verdict = std::move(std::get<0>(which));
    if (!verdict) co_return fail(verdict.error());
    if (!*verdict) {
      co_await control->quit();
      co_return fail_msg("certificado do servidor rejeitado");
    }
  }

  // 4, 5. Login.
  auto [user, password] = login_credentials(session);
  auto logged = co_await control->login(user, password);
  password.clear();
  if (!logged) {
    if (ftp_is_reply(logged.error()) && logged.error().ftp_failure().code == 530)
      co_return fail_msg("autenticação recusada (usuário ou senha incorretos)");
    co_return fail(logged.error());
  }

  // 6, 7. Image type; the data mode.
  auto type = co_await control->command("TYPE", "I", 200);
  if (!type) co_return fail(type.error());
  control->set_data_mode(cfg.passive ? DataMode::Passive : DataMode::Active);

  // 8. The listing probe.
  auto features = co_await control->feat();
  bool mlsd = false;
  if (features)
    for (const auto& f : *features)
      if (is_listing_feature(f)) mlsd = true;
  session.mlsd.with([&](bool& m) { m = mlsd; });

  // 9. The home folder, on the session's first connection only.
  bool known = session.home.with([](const std::optional<std::string>& h) { return h.has_value(); });
  if (!known) {
    auto pwd = co_await control->pwd();
    std::string home = pwd ? *pwd : std::string("/");
    session.home.with([&](std::optional<std::string>& h) { h = home; });
  }
  co_return std::move(control);
}

}  // namespace sk
