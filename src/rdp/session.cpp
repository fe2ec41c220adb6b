#include "rdp/session.hpp"

#include "lib/files.hpp"
#include "lib/net.hpp"
#include "lib/openssl_error.hpp"
#include "lib/text.hpp"
#include "rdp/credssp.hpp"
#include "rdp/errors.hpp"
#include "rdp/standard_security/layer.hpp"
#include "rdp/kerberos/credssp_package.hpp"
#include "rdp/opening_watch.hpp"
#include "rdp/protocol_library.hpp"
#include "rdp/relay.hpp"
#include "rdp/stream.hpp"

namespace sk {

namespace {

constexpr auto kCertAnswerDeadline = std::chrono::seconds(130);

// The TCP connect, given up at once when a Close arrives first: nothing when it did.
Task<std::optional<StrResult<TcpConnected>>> connect_unless_closed(const RdpSessionParams& params,
                                                                   SteadyTime deadline, CancelToken& close) {
  using namespace asio::experimental::awaitable_operators;
  if (close.cancelled()) co_return std::nullopt;
  auto first = co_await (rdp_tcp_connect(params, deadline) || until_cancelled(close));
  if (first.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(first));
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

// A step of the opening that the connection's deadline ended.
std::string timed_out_text(const RdpSessionParams& params) { return connect_timeout_text(params.host, params.port); }

std::string endpoint_text(const asio::ip::tcp::endpoint& e) { return e.address().to_string(); }

}  // namespace

// Waits for the user's verdict on the certificate: the answer to the question, or false on Close, the
// end of the input channel, a reply dropped unanswered, or the deadline. Every other input that
// arrives meanwhile is taken and dropped. The answer's mailbox shares the input channel's wake-up.
static Task<bool> wait_cert_answer(RdpInputs* input, Mailbox<bool>* answer) {
  auto deadline = std::chrono::steady_clock::now() + kCertAnswerDeadline;
  for (;;) {
    while (auto in = input->try_pop())
      if (in->kind == Input::Kind::Close) co_return false;
    if (input->finished()) co_return false;
    if (auto verdict = answer->try_pop()) co_return *verdict;
    if (answer->finished()) co_return false;
    bool rang = co_await input->wakeup()->wait_until(deadline);
    if (!rang) co_return false;
  }
}

static Task<TlsAttempt> rdp_connect_tls(const RdpSessionParams* params, RdpInputs* input, const UiSender* ui,
                                        CancelToken* close) {
  const SteadyTime deadline = rdp_connect_deadline(*params);
  auto connected = co_await connect_unless_closed(*params, deadline, *close);
  if (!connected) co_return cancelled();
  auto& tcp = *connected;
  if (!tcp) co_return failed(tcp.error());
  std::string local = endpoint_text(tcp->local);
  auto ex = co_await asio::this_coro::executor;
  auto tcp_stream = std::make_unique<TcpStream>(std::move(tcp->socket));
  // Every step up to the active session is under the TCP connect's deadline (less the user's time on
  // the certificate question); a Close ends any of them at once.
  OpeningWatch watch(*close, ex, deadline);
  watch.watch([s = tcp_stream.get()] { s->close(); });

  auto neg = co_await negotiate(*tcp_stream, requested_protocols(params->security));
  if (watch.closed()) co_return cancelled();
  if (watch.expired()) co_return failed(timed_out_text(*params));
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
  watch.watch([s = tls.get()] { s->close(); });
  auto hs = co_await tls->handshake(params->host);
  if (watch.closed()) co_return cancelled();
  if (watch.expired()) co_return failed(timed_out_text(*params));
  if (!hs) co_return failed("falha no TLS: " + hs.error());
  auto der = tls->peer_leaf_der();
  if (!der) co_return failed("certificado inválido: " + openssl_error_text());
  // The certificate question: every input is read while it is open, a Close among them. It has its
  // own limit, and its time is given back to the deadline.
  auto [question, answer] = make_cert_question(cert_fingerprint_sha256(*der), input->wakeup());
  ui->send(std::move(question));
  watch.pause();
  bool accepted = co_await wait_cert_answer(input, answer.get());
  watch.resume();
  if (!accepted) co_return failed("certificado do servidor rejeitado");
  bool unused_bits = false;
  auto public_key = subject_public_key(*der, &unused_bits);
  if (!public_key) co_return failed("não foi possível ler a chave pública do servidor");

  if (selected == kProtoHybrid) {
    CredsspIdentity id;
    id.user = params->username;
    id.domain = params->domain.value_or("");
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
      pkg = params->library->make_ntlm_package(id, &err);
      if (!pkg) auth = tl::unexpected(ConnectError::make("CredSSP", ConnectError::Kind::Credssp, err));
    }
    if (pkg) auth = co_await credssp_authenticate(*tls, *pkg, *public_key, id);
    id.password.clear();
    if (watch.closed()) co_return cancelled();
    if (watch.expired()) co_return failed(timed_out_text(*params));
    if (!auth) co_return failed(rdp_friendly_error(auth.error()));
  }
  watch.stop();
  if (watch.closed()) co_return cancelled();
  if (watch.expired()) co_return failed(timed_out_text(*params));

  // From here the relay watches the input and bounds the rest of the connection itself.
  RelayParams rp;
  rp.selected_protocol = selected;
  rp.server_flags = cc.flags;
  rp.client_address = local;
  rp.connect_deadline = ConnectDeadline{watch.deadline(), timed_out_text(*params)};
  TlsAttempt out;
  out.end = co_await run_relay(*params, rp, std::move(tls), {}, nullptr, input, ui);
  co_return out;
}

static Task<SessionEnd> rdp_connect_standard_security(const RdpSessionParams* params, RdpInputs* input,
                                                      const UiSender* ui, CancelToken* close) {
  const SteadyTime deadline = rdp_connect_deadline(*params);
  auto connected = co_await connect_unless_closed(*params, deadline, *close);
  if (!connected) co_return SessionEnd::cancelled();
  auto& tcp = *connected;
  if (!tcp) co_return SessionEnd::fail(tcp.error());
  std::string local = endpoint_text(tcp->local);
  auto ex = co_await asio::this_coro::executor;
  auto stream = std::make_unique<TcpStream>(std::move(tcp->socket));
  // The server's first answer is under the TCP connect's deadline, and a Close closes the connection
  // meanwhile (a silent server, or one that trickles its answer, would hold the session otherwise);
  // from the relay on, the standard-security layer bounds the rest and the relay watches the input.
  OpeningWatch watch(*close, ex, deadline);
  watch.watch([s = stream.get()] { s->close(); });
  auto neg = co_await negotiate(*stream, kProtoRdp);
  watch.stop();
  if (watch.closed()) co_return SessionEnd::cancelled();
  if (watch.expired()) co_return SessionEnd::fail(timed_out_text(*params));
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

Task<SessionEnd> rdp_run_session(RdpSessionParams params, RdpInputs* input, const UiSender* ui, CancelToken* close) {
  if (params.security == RdpSecurity::Rdp) {
    auto r = co_await rdp_connect_standard_security(&params, input, ui, close);
    co_return r;
  }
  auto attempt = co_await rdp_connect_tls(&params, input, ui, close);
  if (attempt.outcome == Outcome::Done) co_return attempt.end;
  if (params.security != RdpSecurity::Auto) co_return SessionEnd::fail(rdp_legacy_only_error());
  auto r = co_await rdp_connect_standard_security(&params, input, ui, close);
  co_return r;
}

}  // namespace sk
