/*
 * Opens an SSH connection from a stored configuration and opens channels on it. ssh_connect goes
 * through secret, TCP, key exchange, host-key check and login in that order, so no credentials are
 * sent before the server's key is accepted. Its network steps and the key check are raced against
 * the cancel token and bounded by a deadline. On success the owner thread passes to an SshClient,
 * whose channels are opened by steps run on that thread; on failure a guard shuts it down.
 */
#include "ssh/client.hpp"

#include <fcntl.h>

#include <fmt/format.h>

#include "lib/net.hpp"
#include "lib/secret_string.hpp"
#include "ssh/auth.hpp"
#include "ssh/cancellable.hpp"
#include "ssh/host_key.hpp"
#include "ssh/owner_thread.hpp"
#include "state/app_state.hpp"
#include "vault/secrets.hpp"

namespace sk {

SshClient::SshClient(std::shared_ptr<SshOwnerThread> owner, OpeningDeadline opening)
    : owner_(std::move(owner)), opening_(std::move(opening)) {}

// Dropping the last reference ends the connection even if disconnect was never called.
SshClient::~SshClient() {
  if (owner_) owner_->shutdown(false);
}

bool SshClient::is_closed() const { return owner_->ended(); }

// Only asks for the shutdown; it does not wait for the connection to have ended.
Task<void> SshClient::disconnect() {
  owner_->shutdown(true);
  co_return;
}

namespace {

using OpenedChannel = Result<std::shared_ptr<SshChannel>>;

// Opens a channel with `open` (called until it stops answering SSH_AGAIN, or until `within` passes)
// and registers it.
Task<OpenedChannel> open_channel(std::shared_ptr<SshOwnerThread> owner, std::shared_ptr<SshChannelSink> sink,
                                 std::function<int(ssh_channel)> open, std::optional<OpeningDeadline> within = {},
                                 ReceiveWindow window = ReceiveWindow::Library) {
  // Keeps the half-open channel between runs. After SSH_AGAIN the same channel must be passed to
  // `open` again, as a new one would start a second request.
  struct OpenState {
    ssh_channel ch = nullptr;
  };
  auto state = std::make_shared<OpenState>();
  auto fn = [state, sink, open, within, window](SshOwnerThread& c) -> std::optional<Result<uint64_t>> {
    // Also covers a deadline that passed before the first run, when there is no channel to free
    // yet.
    if (within && std::chrono::steady_clock::now() >= within->at) {
      // A confirmation that comes later is for a channel libssh no longer knows: it is dropped.
      if (state->ch) ssh_channel_free(state->ch);
      state->ch = nullptr;
      return Result<uint64_t>(fail(AppError::msg(within->text)));
    }
    if (!state->ch) {
      state->ch = ssh_channel_new(c.session());
      if (!state->ch) return Result<uint64_t>(fail(c.library_error()));
    }
    int rc = open(state->ch);
    if (rc == SSH_AGAIN) {
      if (within) c.wake_at(within->at);
      return std::nullopt;
    }
    if (rc != SSH_OK) {
      // The error is read before the channel is freed, while it still describes the failed open.
      AppError e = c.library_error();
      ssh_channel_free(state->ch);
      state->ch = nullptr;
      return Result<uint64_t>(fail(e));
    }
    // Taken only once the server has confirmed the channel, and before it is registered, so that
    // add_channel receives both together.
    auto shift = window == ReceiveWindow::Narrowed ? WindowShift::take(state->ch) : std::nullopt;
    uint64_t id = c.add_channel(state->ch, sink, shift);
    // The registered channel now belongs to the owner thread's bookkeeping; this step must not
    // free it any more.
    state->ch = nullptr;
    // Data that came with the confirmation waits in libssh's buffers.
    if (auto* st = c.channel(id)) c.deliver_held(*st);
    return Result<uint64_t>(id);
  };
  auto gone = [](const AppError& e) { return Result<uint64_t>(fail(e)); };
  auto r = co_await owner->call<Result<uint64_t>>(fn, gone);
  // The handle is built only after registration succeeded, since its destructor posts a drop for
  // the id it holds.
  if (!r) co_return fail(r.error());
  co_return std::make_shared<SshChannel>(owner, *r);
}

}  // namespace

Task<OpenedChannel> SshClient::open_session(std::shared_ptr<SshChannelSink> sink, std::optional<OpeningDeadline> within,
                                            ReceiveWindow window) {
  auto open = [](ssh_channel ch) { return ssh_channel_open_session(ch); };
  auto r = co_await open_channel(owner_, std::move(sink), open, std::move(within), window);
  co_return r;
}

Task<OpenedChannel> SshClient::open_direct_tcpip(std::string host, uint16_t port, std::string orig_host,
                                                 uint16_t orig_port, std::shared_ptr<SshChannelSink> sink) {
  // Host names are captured by value: the step can run several times, and c_str() must stay valid
  // on each run.
  auto open = [host, port, orig_host, orig_port](ssh_channel ch) {
    return ssh_channel_open_forward(ch, host.c_str(), port, orig_host.c_str(), orig_port);
  };
  auto r = co_await open_channel(owner_, std::move(sink), open);
  co_return r;
}

namespace {

// A failure of the TCP connection as the Ssh error, with the resolver's or the system's own text.
AppError tcp_error(const TcpConnectError& e) {
  // TimedOut does not need a case: ssh_connect answers it with its own time-out text before
  // calling this.
  switch (e.kind) {
    case TcpConnectError::Kind::Resolve:
      return AppError::ssh(e.resolver_text);
    case TcpConnectError::Kind::NoAddress:
      return AppError::ssh("nenhum endereço encontrado");
    default:
      return AppError::ssh(e.code.message());
  }
}

// The connected socket's descriptor, non-blocking, and its numeric peer address.
struct ConnectedFd {
  // A plain number with no destructor: whoever holds this struct must pass the descriptor on or
  // close it.
  int fd = -1;
  std::string peer;
};

Result<ConnectedFd> release_socket(asio::ip::tcp::socket sock) {
  asio::error_code ec;
  // The peer must be read before release(), after which the socket object no longer has a
  // descriptor. If this fails, the socket still owns it and closes it on return.
  auto remote = sock.remote_endpoint(ec);
  if (ec) return fail(AppError::ssh(ec.message()));
  ConnectedFd out{sock.release(), remote.address().to_string()};
  // The existing flags are read first so that O_NONBLOCK is added to them rather than replacing
  // them.
  int flags = ::fcntl(out.fd, F_GETFL);
  ::fcntl(out.fd, F_SETFL, flags | O_NONBLOCK);
  return out;
}

}  // namespace

Task<Result<std::shared_ptr<SshClient>>> ssh_connect(ConnectionNode node, std::optional<Secret> inline_secret,
                                                     std::shared_ptr<CancelToken> cancel) {
  // 1. The secret: the passed fields over the stored ones.
  auto state = app_state_ptr();
  Secret merged = co_await resolve_connection_secret(state->vault, node.id, std::move(inline_secret));
  std::optional<SecretString> password = std::move(merged.password);
  std::optional<SecretString> passphrase = std::move(merged.passphrase);
  // Drops what remains of the merged secret before the long waits begin; only the two fields moved
  // out above are still needed.
  merged = Secret{};
  // 2. The SSH block.
  if (!node.ssh) co_return fail_msg("conexão sem configuração SSH");
  // A copy, so the settings stay valid across every suspension below.
  const SshConfig cfg = *node.ssh;
  // 3. Key and certificate paths.
  std::filesystem::path key_path;
  std::optional<std::filesystem::path> cert_path;
  bool by_key = cfg.auth.method == SshAuth::Method::PrivateKey;
  if (by_key) {
    key_path = expand_tilde(cfg.auth.key_path);
    cert_path = certificate_path(key_path, cfg.auth.cert_path);
  }
  // 4. Handler; 6. deadline.
  SshClientHandler handler{cfg.host, cfg.port};
  // One absolute moment shared by the steps, not a time-out for each: with 10 seconds configured
  // and 4 spent on TCP, key exchange has 6 left. A configured 0 counts as 1 second.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::max<uint32_t>(cfg.connect_timeout_secs, 1));
  std::string timeout_text = connect_timeout_text(cfg.host, cfg.port);

  // 7. Resolution, TCP, identification, key exchange and the server-key check, within the deadline.
  auto tcp_work = connect_tcp(cfg.host, cfg.port, deadline);
  auto tcp_done = co_await unless_cancelled(std::move(tcp_work), cancel);
  if (!tcp_done) co_return fail_msg(kSshCancelledText);
  auto tcp = std::move(*tcp_done);
  // Handled apart from the other TCP failures so that a time-out reads the same whichever step it
  // strikes.
  if (!tcp && tcp.error().kind == TcpConnectError::Kind::TimedOut) co_return fail_msg(timeout_text);
  if (!tcp) co_return fail(tcp_error(tcp.error()));
  auto connected = release_socket(std::move(*tcp));
  if (!connected) co_return fail(connected.error());
  auto created = SshOwnerThread::create(connected->fd, connected->peer, cfg.keepalive_secs);
  if (!created) co_return fail(created.error());
  std::shared_ptr<SshOwnerThread> owner = *created;
  // Must precede the key exchange, whose steps are carried out by this thread.
  owner->start();
  // Until a handle exists, every way out ends the connection by closing it.
  struct Abandon {
    std::shared_ptr<SshOwnerThread> c;
    // Runs on an exception as well as on each co_return, until the pointer is reset at the end.
    ~Abandon() {
      if (c) c->shutdown(false);
    }
  } abandon{owner};

  auto kex_work = run_key_exchange(owner, deadline);
  auto kex_done = co_await unless_cancelled(std::move(kex_work), cancel);
  if (!kex_done) co_return fail_msg(kSshCancelledText);
  auto kex = std::move(*kex_done);
  if (kex.timed_out) co_return fail_msg(timeout_text);
  if (!kex.result) co_return fail(kex.result.error());
  // Start of the pause credited to the login. With the deadline at second 15 and a check lasting
  // from second 3 to 11, the login may run until second 23. The whole check is credited, even when
  // no prompt appears.
  auto prompt_start = std::chrono::steady_clock::now();
  // A trust prompt ends with this attempt: at the deadline, at a close, with the connection, and at
  // every way out of here.
  PromptAttempt attempt(cancel);
  auto check_work = check_server_key_until(handler, *kex.result, owner, PromptScope{attempt.token(), deadline});
  auto checked = co_await unless_cancelled(std::move(check_work), cancel);
  if (!checked) co_return fail_msg(kSshCancelledText);
  // The layers are unwrapped from the outside in: no `checked` means cancelled, no `verdict` means
  // the deadline passed, an error means the check failed, and false means the key was rejected.
  auto verdict = std::move(*checked);
  if (!verdict) co_return fail_msg(timeout_text);
  if (!*verdict) co_return fail(verdict->error());
  if (!**verdict) co_return fail_msg("chave do host rejeitada");
  // The time the user spent on the trust prompt is not the server's: the login gets it back.
  auto auth_deadline = deadline + (std::chrono::steady_clock::now() - prompt_start);

  // 8. One authentication attempt, within the deadline.
  AuthResult auth;
  if (!by_key) {
    // Only an absent password stops here; an empty one is still sent to the server.
    if (!password) co_return fail_msg("nenhuma senha informada para esta conexão");
    auto auth_work = authenticate_password(owner, cfg.username, *password, auth_deadline);
    auto authed = co_await unless_cancelled(std::move(auth_work), cancel);
    if (!authed) co_return fail_msg(kSshCancelledText);
    auth = std::move(*authed);
  } else {
    auto auth_work = authenticate_with_key(owner, cfg.username, key_path, cert_path, passphrase, auth_deadline);
    auto authed = co_await unless_cancelled(std::move(auth_work), cancel);
    if (!authed) co_return fail_msg(kSshCancelledText);
    // This extra layer holds key or certificate files that could not be used, in which case no
    // login was attempted.
    if (!*authed) co_return fail(authed->error());
    auth = std::move(**authed);
  }
  // Timed out, failed and refused each get their own message; what passes these three tests is a
  // success.
  if (auth.outcome == AuthOutcome::TimedOut) co_return fail_msg(timeout_text);
  if (auth.outcome == AuthOutcome::Error) co_return fail(auth.error);
  if (auth.outcome == AuthOutcome::Refused)
    co_return fail_msg(fmt::format("autenticação recusada para {}@{}", cfg.username, cfg.host));
  // Disarms the guard: from here the SshClient is responsible for shutting the connection down.
  // Left armed, it would end the connection just handed out.
  abandon.c.reset();
  // The client keeps the extended deadline and its text, so that opening the first channel can be
  // held to the same limit.
  co_return std::make_shared<SshClient>(owner, OpeningDeadline{auth_deadline, timeout_text});
}

Task<void> ssh_disconnect(std::shared_ptr<SshClient> client) {
  // A null client is accepted and does nothing.
  if (client) co_await client->disconnect();
}

namespace {
// Taken by value, so the task itself keeps the client alive until the disconnect is done, even if
// the caller has dropped its own reference.
Task<void> disconnect_task(std::shared_ptr<SshClient> client) {
  co_await ssh_disconnect(client);
  client.reset();
}
}  // namespace

// Returns at once; the caller learns nothing of the outcome.
void background_disconnect(std::shared_ptr<SshClient> client) { spawn_task(disconnect_task(std::move(client))); }

}  // namespace sk
