#include "rdp/session.hpp"

#include <openssl/crypto.h>

#include "lib/files.hpp"
#include "lib/text.hpp"
#include "rdp/credssp.hpp"
#include "rdp/errors.hpp"
#include "rdp/standard_security/layer.hpp"
#include "rdp/kerberos/credssp_package.hpp"
#include "rdp/relay.hpp"
#include "rdp/stream.hpp"

namespace sk {

namespace {

constexpr auto kCertAnswerDeadline = std::chrono::seconds(130);

// While the connect steps run, a Close (in the input channel, not taken) cancels them: the current
// connection is closed so the pending step ends, and the attempt ends cancelled.
struct CloseWatch {
  bool paused = false;
  bool fired = false;
  bool stopped = false;
  std::function<void()> cancel_io;
};

Task<void> watch_for_close(std::shared_ptr<CloseWatch> w, RdpInputReceiver* input) {
  auto ex = co_await asio::this_coro::executor;
  while (!w->stopped) {
    if (!w->paused && input->any_queued([](const Input& i) { return i.kind == Input::Kind::Close; })) {
      w->fired = true;
      if (w->cancel_io) w->cancel_io();
      co_return;
    }
    asio::steady_timer t(ex, std::chrono::milliseconds(25));
    asio::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

uint32_t requested_protocols(RdpSecurity s) {
  switch (s) {
    case RdpSecurity::Auto: return kProtoSsl | kProtoHybrid;
    case RdpSecurity::Nla: return kProtoHybrid;
    case RdpSecurity::Tls: return kProtoSsl;
    case RdpSecurity::Rdp: return kProtoRdp;
  }
  return kProtoSsl;
}

struct Negotiated {
  X224Confirm confirm;
  Bytes frame;
  Bytes leftover;
};

Task<tl::expected<Negotiated, ConnectError>> negotiate(TcpStream& tcp, uint32_t protocols) {
  auto w = co_await tcp.write_all(build_x224_connection_request(protocols));
  if (!w) co_return tl::unexpected(ConnectError::make("negotiation", ConnectError::Kind::Custom, {}, {w.error()}));
  Bytes buf;
  auto frame = co_await read_frame(tcp, buf);
  if (!frame) co_return tl::unexpected(ConnectError::make("negotiation", ConnectError::Kind::Custom, {}, {frame.error()}));
  auto c = parse_x224_confirm(*frame);
  if (!c) co_return tl::unexpected(ConnectError::make("negotiation", ConnectError::Kind::Decode, "not a Connection Confirm"));
  co_return Negotiated{*c, std::move(*frame), std::move(buf)};
}

enum class Outcome { Done, UseStandardSecurity };

struct TlsAttempt {
  Outcome outcome = Outcome::Done;
  SessionEnd end;
};
TlsAttempt failed(std::string text) { return TlsAttempt{Outcome::Done, SessionEnd::fail(std::move(text))}; }
TlsAttempt cancelled() { return TlsAttempt{Outcome::Done, SessionEnd::cancelled()}; }
TlsAttempt use_standard_security() { return TlsAttempt{Outcome::UseStandardSecurity, {}}; }

std::string endpoint_text(const asio::ip::tcp::endpoint& e) { return e.address().to_string(); }

}  // namespace

namespace {

// One open certificate question of the TLS path.
struct CertWait {
  CertAnswerReceiver answer;
  std::optional<bool> verdict;  // the answer, or false once the reply was dropped unanswered
  bool timed_out = false;
  bool over = false;
};

// Waits for the reply on the session's runtime and wakes the input loop of wait_cert_answer.
Task<void> await_cert_reply(std::shared_ptr<CertWait> w, RdpInputReceiver* input) {
  auto v = co_await w->answer.recv();
  if (w->over) co_return;
  w->verdict = v.value_or(false);
  input->interrupt();
}

}  // namespace

// Waits for the user's verdict on the certificate: the reply to the question, or false on Close, the
// end of the input channel or the deadline. Every other input that arrives meanwhile is read and dropped.
static Task<bool> wait_cert_answer(RdpInputReceiver* input, CertAnswerReceiver answer) {
  auto ex = co_await asio::this_coro::executor;
  auto w = std::make_shared<CertWait>();
  w->answer = std::move(answer);
  asio::co_spawn(ex, await_cert_reply(w, input), asio::detached);
  auto deadline = std::chrono::steady_clock::now() + kCertAnswerDeadline;
  auto timer = std::make_shared<asio::steady_timer>(ex, deadline);
  timer->async_wait([timer, w, input](const asio::error_code& ec) {
    if (ec) return;
    w->timed_out = true;
    input->interrupt();
  });
  for (;;) {
    auto in = co_await input->recv();
    if (w->verdict || w->timed_out) break;
    if (!in) {
      if (input->ended()) break;
      continue;
    }
    if (in->kind == Input::Kind::Close) break;
  }
  w->over = true;
  timer->cancel();
  w->answer.interrupt();  // the reply task, if it still waits, ends without touching the input
  input->clear_interrupt();
  co_return w->verdict.value_or(false);
}

static Task<TlsAttempt> rdp_connect_tls(const RdpSessionParams* params, RdpInputReceiver* input, const UiSender* ui) {
  auto tcp = co_await rdp_tcp_connect(*params);
  if (!tcp) co_return failed(tcp.error());
  std::string local = endpoint_text(tcp->local);
  auto ex = co_await asio::this_coro::executor;
  auto watch = std::make_shared<CloseWatch>();
  auto tcp_stream = std::make_unique<TcpStream>(std::move(tcp->socket));
  watch->cancel_io = [s = tcp_stream.get()] { s->close(); };
  asio::co_spawn(ex, watch_for_close(watch, input), asio::detached);
  struct StopWatch {
    std::shared_ptr<CloseWatch> w;
    ~StopWatch() { w->stopped = true; }
  } stop_watch{watch};

  auto neg = co_await negotiate(*tcp_stream, requested_protocols(params->security));
  if (watch->fired) co_return cancelled();
  if (!neg) co_return failed(rdp_friendly_error(neg.error()));
  const X224Confirm& cc = neg->confirm;
  if (cc.failure) {
    if (cc.failure_code == 2) co_return use_standard_security();
    co_return failed(rdp_friendly_error(ConnectError::negotiation(cc.failure_code)));
  }
  if (!cc.has_negotiation || cc.selected_protocol == kProtoRdp) co_return use_standard_security();
  uint32_t selected = cc.selected_protocol;
  if ((selected & ~requested_protocols(params->security)) != 0 || (selected != kProtoSsl && selected != kProtoHybrid)) {
    co_return failed(rdp_friendly_error(ConnectError::make(
        "negotiation", ConnectError::Kind::Reason, "the server selected a protocol that was not offered")));
  }

  // TLS upgrade.
  auto tls = std::make_unique<TlsStream>(std::move(tcp_stream->socket()), std::move(neg->leftover));
  tcp_stream.reset();
  watch->cancel_io = [s = tls.get()] { s->close(); };
  auto hs = co_await tls->handshake(params->host);
  if (watch->fired) co_return cancelled();
  if (!hs) co_return failed("falha no TLS: " + hs.error());
  auto der = tls->peer_leaf_der();
  if (!der) co_return failed("certificado inválido: " + openssl_error_text());
  // The certificate question: every input is read while it is open.
  watch->paused = true;
  auto [question, answer] = make_cert_question(cert_fingerprint_sha256(*der));
  ui->send(std::move(question));
  bool accepted = co_await wait_cert_answer(input, std::move(answer));
  watch->paused = false;
  if (!accepted) co_return failed("certificado do servidor rejeitado");
  bool unused_bits = false;
  auto public_key = subject_public_key(*der, &unused_bits);
  if (!public_key) co_return failed("não foi possível ler a chave pública do servidor");

  if (selected == kProtoHybrid) {
    CredsspIdentity id;
    id.user = params->username;
    bool domain = params->domain && !trim_unicode_ws(*params->domain).empty();
    id.domain = domain ? *params->domain : "";
    id.password = params->password;
    id.host = params->host;
    std::string err;
    std::unique_ptr<AuthPackage> pkg;
    tl::expected<void, ConnectError> auth;
    if (kerberos_realm_configured(id.domain)) {
      // A domain that is a configured Kerberos realm: tickets through our KDC client, then SPNEGO.
      auto krb = co_await make_kerberos_package(id);
      if (krb) pkg = std::move(*krb);
      else auth = tl::unexpected(krb.error());
    } else {
      pkg = make_ntlm_package(id, &err);
      if (!pkg) auth = tl::unexpected(ConnectError::make("CredSSP", ConnectError::Kind::Credssp, err));
    }
    if (pkg) auth = co_await credssp_authenticate(*tls, *pkg, *public_key, id);
    OPENSSL_cleanse(id.password.data(), id.password.size());
    if (watch->fired) co_return cancelled();
    if (!auth) co_return failed(rdp_friendly_error(auth.error()));
  }
  watch->stopped = true;
  if (watch->fired) co_return cancelled();

  RelayParams rp;
  rp.selected_protocol = selected;
  rp.server_flags = cc.flags;
  rp.client_address = local;
  TlsAttempt out;
  out.end = co_await run_relay(*params, rp, std::move(tls), {}, nullptr, input, ui);
  co_return out;
}

static Task<SessionEnd> rdp_connect_standard_security(const RdpSessionParams* params, RdpInputReceiver* input, const UiSender* ui) {
  auto tcp = co_await rdp_tcp_connect(*params);
  if (!tcp) co_return SessionEnd::fail(tcp.error());
  std::string local = endpoint_text(tcp->local);
  auto stream = std::make_unique<TcpStream>(std::move(tcp->socket));
  auto neg = co_await negotiate(*stream, kProtoRdp);
  if (!neg) co_return SessionEnd::fail(rdp_friendly_error(neg.error()));
  if (neg->confirm.failure)
    co_return SessionEnd::fail(rdp_friendly_error(ConnectError::negotiation(neg->confirm.failure_code)));
  StandardSecurityContext ctx;
  ctx.params = params;
  ctx.ui = *ui;
  ctx.server_confirm = neg->frame;
  auto layer = make_standard_security_layer(ctx);
  if (!layer) co_return SessionEnd::fail(rdp_legacy_only_error());
  RelayParams rp;
  rp.selected_protocol = kProtoRdp;
  rp.server_flags = neg->confirm.flags;
  rp.client_address = local;
  auto end = co_await run_relay(*params, rp, std::move(stream), std::move(neg->leftover), std::move(layer), input, ui);
  co_return end;
}

Task<SessionEnd> rdp_run_session(RdpSessionParams params, RdpInputReceiver* input, const UiSender* ui) {
  if (params.security == RdpSecurity::Rdp) {
    auto r = co_await rdp_connect_standard_security(&params, input, ui);
    co_return r;
  }
  auto attempt = co_await rdp_connect_tls(&params, input, ui);
  if (attempt.outcome == Outcome::Done) co_return attempt.end;
  if (params.security != RdpSecurity::Auto) co_return SessionEnd::fail(rdp_legacy_only_error());
  auto r = co_await rdp_connect_standard_security(&params, input, ui);
  co_return r;
}

}  // namespace sk
