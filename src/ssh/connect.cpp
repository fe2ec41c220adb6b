/*
 * Turns a connection record into an authenticated SSH client, or into an error whose text is meant
 * for the user. ssh_connect runs the stages in a fixed order: secret, paths, name resolution and
 * TCP, key exchange, host-key check, authentication. The stages up to the host-key check share one
 * absolute deadline, and no password or key is used before the host key was accepted. libssh calls
 * are passed as small functions to the connection, which repeats them while they report that they
 * would block. Name resolution and key-file reading block, so they go through run_blocking.
 */
#include "ssh/connect.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <openssl/crypto.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <fmt/format.h>

#include "hostkey/trust_store.hpp"
#include "lib/base64.hpp"
#include "lib/files.hpp"
#include "port/shell.hpp"
#include "ssh/connection.hpp"
#include "ssh/keys.hpp"
#include "state/app_state.hpp"
#include "vault/secrets.hpp"

namespace sk {

namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// Runs `task` on its own and gives its value if it comes before the deadline. The task is not
// stopped when the deadline passes first: it runs to its end and its value is dropped.
template <class T>
Task<void> deliver_to(Task<T> task, std::shared_ptr<asio::experimental::concurrent_channel<void(asio::error_code, T)>> out) {
  auto v = co_await std::move(task);
  // try_send does not wait, so this task ends even when the receiver has already given up; the
  // shared pointer keeps the channel alive until then.
  out->try_send(asio::error_code{}, std::move(v));
}

template <class T>
Task<std::optional<T>> await_until(Task<T> task, SteadyTime deadline) {
  using Ch = asio::experimental::concurrent_channel<void(asio::error_code, T)>;
  auto ex = co_await asio::this_coro::executor;
  // Room for one value lets a task that finishes before the receive below starts leave its result
  // in the channel.
  auto out = std::make_shared<Ch>(ex, 1);
  spawn_task(deliver_to<T>(std::move(task), out));
  asio::steady_timer timer(ex, deadline);
  auto receive = out->async_receive(asio::use_awaitable);
  auto expire = timer.async_wait(asio::use_awaitable);
  // The operator completes with the first side to succeed and cancels the other; index 0 is the
  // value, index 1 the timer.
  auto which = co_await (std::move(receive) || std::move(expire));
  if (which.index() == 0) co_return std::optional<T>(std::move(std::get<0>(which)));
  co_return std::nullopt;
}

// Either endpoints is filled or error says why it is empty; tcp_connect decides by endpoints
// alone.
struct Resolved {
  std::vector<tcp::endpoint> endpoints;
  std::string error;
};

Resolved resolve_blocking(std::string host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once for each type, and each
  // repeat would be tried again.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  Resolved out;
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) {
    // EAI_SYSTEM means that the real cause is in errno; the other codes have their own texts.
    out.error = rc == EAI_SYSTEM ? std::system_category().message(errno) : gai_strerror(rc);
    return out;
  }
  for (addrinfo* a = res; a; a = a->ai_next) {
    if (a->ai_family == AF_INET)
      out.endpoints.emplace_back(tcp::endpoint(
          asio::ip::address_v4(ntohl(reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr)), port));
    else if (a->ai_family == AF_INET6) {
      auto* s6 = reinterpret_cast<sockaddr_in6*>(a->ai_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &s6->sin6_addr, 16);
      // The scope id names the interface of a link-local address (fe80::), which cannot be reached
      // without it.
      out.endpoints.emplace_back(tcp::endpoint(asio::ip::address_v6(b, s6->sin6_scope_id), port));
    }
  }
  ::freeaddrinfo(res);
  // Entries of other families are skipped above, so a successful lookup can still leave nothing to
  // connect to.
  if (out.endpoints.empty()) out.error = "nenhum endereço encontrado";
  return out;
}

Task<Resolved> resolve(std::string host, uint16_t port) {
  auto job = [host, port] { return resolve_blocking(host, port); };
  // getaddrinfo blocks for as long as the resolver takes, and would hold up the coroutines sharing
  // this thread.
  auto r = co_await run_blocking(job);
  co_return r;
}

// A plain descriptor with no owner: whoever receives it must close it or hand it on.
struct Connected {
  int fd = -1;
  std::string peer;
};

// Resolution and TCP within the deadline: none when it passed first.
Task<std::optional<Result<Connected>>> tcp_connect(std::string host, uint16_t port, SteadyTime deadline) {
  auto resolving = resolve(host, port);
  auto resolved = co_await await_until<Resolved>(std::move(resolving), deadline);
  if (!resolved) co_return std::nullopt;
  if (resolved->endpoints.empty()) co_return Result<Connected>(fail(AppError::ssh(resolved->error)));
  auto ex = co_await asio::this_coro::executor;
  std::string last_error;
  // Addresses are tried one after another in the resolver's order. The timers all point at the
  // same moment: with 10 seconds in all, a first address that fails after 4 leaves 6 for the rest.
  for (const auto& ep : resolved->endpoints) {
    tcp::socket sock(ex);
    asio::steady_timer timer(ex, deadline);
    asio::error_code ec;
    // The error goes to ec instead of being thrown. A thrown one would not count as success for
    // the operator below, which would then wait for the timer before the next address could be
    // tried.
    auto connect = sock.async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
    auto expire = timer.async_wait(asio::use_awaitable);
    auto which = co_await (std::move(connect) || std::move(expire));
    if (which.index() == 1) co_return std::nullopt;
    if (ec) {
      last_error = ec.message();
      continue;
    }
    asio::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    std::string peer = ep.address().to_string();
    // After release the socket's destructor no longer closes the descriptor, which lives on in the
    // result.
    int fd = sock.release();
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    co_return Result<Connected>(Connected{fd, peer});
  }
  // When no address could be reached, the error told is that of the last one tried.
  co_return Result<Connected>(fail(AppError::ssh(last_error)));
}

struct KexDone {
  std::string algorithm;
  std::string fingerprint;
};

// When timed_out is set, result holds only an empty placeholder and must not be read.
struct ConnectOutcome {
  bool timed_out = false;
  Result<KexDone> result = KexDone{};
};

// Identification and the first key exchange, on the owner thread, until the deadline.
Task<ConnectOutcome> run_key_exchange(std::shared_ptr<SshConnection> conn, SteadyTime deadline) {
  auto fn = [deadline](SshConnection& c) -> std::optional<ConnectOutcome> {
    // Checked before each step, so an exchange that would complete after the deadline still counts
    // as timed out.
    if (std::chrono::steady_clock::now() >= deadline) return ConnectOutcome{true, KexDone{}};
    // This is libssh's own ssh_connect, chosen by its ssh_session argument, not the coroutine
    // further down.
    int rc = ssh_connect(c.session());
    if (rc == SSH_AGAIN) {
      // A silent server causes no socket event, so the loop needs this wake-up to come back and
      // notice the deadline.
      c.wake_at(deadline);
      return std::nullopt;
    }
    if (rc != SSH_OK) return ConnectOutcome{false, fail(c.library_error())};
    ssh_key key = nullptr;
    // The key obtained here belongs to this function, so each return below frees it first.
    if (ssh_get_server_publickey(c.session(), &key) != SSH_OK || !key) return ConnectOutcome{false, fail(c.library_error())};
    KexDone done;
    enum ssh_keytypes_e type = ssh_key_type(key);
    const char* name = ssh_key_type_to_char(type);
    done.algorithm = name ? name : "unknown";
    char* b64 = nullptr;
    if (ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK || !b64) {
      ssh_key_free(key);
      return ConnectOutcome{false, fail(c.library_error())};
    }
    // The fingerprint is taken over the key's binary form, so the base64 that libssh exports is
    // decoded first.
    auto blob = base64_decode(b64);
    ssh_string_free_char(b64);
    if (!blob) {
      ssh_key_free(key);
      return ConnectOutcome{false, fail(AppError::ssh("chave do servidor ilegível"))};
    }
    done.fingerprint = cert_fingerprint_sha256(*blob);
    ssh_key_free(key);
    c.set_established();
    return ConnectOutcome{false, std::move(done)};
  };
  // Gives the waiting caller an outcome when the connection ends before fn has one.
  auto gone = [](const AppError& e) { return ConnectOutcome{false, fail(e)}; };
  auto r = co_await conn->call<ConnectOutcome>(fn, gone);
  co_return r;
}

enum class AuthOutcome { Success, Refused, Error };
// error has meaning only with AuthOutcome::Error; the other outcomes leave its text empty.
struct AuthResult {
  AuthOutcome outcome = AuthOutcome::Error;
  AppError error = AppError::ssh("");
};

// Repeats attempt on the owner thread until libssh has an answer. libssh expects a repeated call
// to carry the same arguments, so attempt must capture them unchanged.
Task<AuthResult> run_auth(std::shared_ptr<SshConnection> conn, std::function<int(ssh_session)> attempt) {
  auto fn = [attempt](SshConnection& c) -> std::optional<AuthResult> {
    int rc = attempt(c.session());
    switch (rc) {
      case SSH_AUTH_AGAIN:
        return std::nullopt;
      case SSH_AUTH_SUCCESS:
        return AuthResult{AuthOutcome::Success, AppError::ssh("")};
      case SSH_AUTH_DENIED:
      // A partial success means that the server wants a further method. Only one attempt is made,
      // so it counts as refused.
      case SSH_AUTH_PARTIAL:
        return AuthResult{AuthOutcome::Refused, AppError::ssh("")};
      default:
        return AuthResult{AuthOutcome::Error, c.library_error()};
    }
  };
  auto gone = [](const AppError& e) { return AuthResult{AuthOutcome::Error, e}; };
  auto r = co_await conn->call<AuthResult>(fn, gone);
  co_return r;
}

// True for an empty string and for one made only of Unicode white space. U8_NEXT gives a negative
// value for malformed UTF-8, which counts as not blank.
bool is_blank(const std::string& s) {
  int32_t i = 0, n = int32_t(s.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(s.data(), i, n, c);
    if (c < 0 || !u_isUWhiteSpace(c)) return false;
  }
  return true;
}

// cert stays empty when no certificate was asked for or the key itself could not be read;
// otherwise it holds the certificate or the reason it failed.
struct LoadedKey {
  tl::expected<SshKey, std::string> key = tl::unexpected(std::string());
  std::optional<tl::expected<SshKey, std::string>> cert;
};

// `passphrase` is shared with the caller, which wipes it once the loading is done.
LoadedKey load_key_files(std::filesystem::path key_path, std::optional<std::filesystem::path> cert_path,
                         std::shared_ptr<std::optional<std::string>> passphrase) {
  LoadedKey out;
  out.key = load_private_key(key_path, *passphrase);
  if (out.key && cert_path) out.cert = load_certificate(*cert_path);
  return out;
}

void wipe(std::optional<std::string>& s) {
  if (s) {
    // OPENSSL_cleanse is used because a compiler may drop an ordinary memset on memory that is
    // about to be freed.
    OPENSSL_cleanse(s->data(), s->size());
    s.reset();
  }
}

// Clears the secret on whichever co_return is taken. It must be declared after the secret it
// refers to, so that it is destroyed first.
struct SecretWiper {
  Secret& s;
  ~SecretWiper() { s = Secret{}; }  // the secret strings wipe themselves
};

}  // namespace

Task<Result<bool>> SshClientHandler::check_server_key(SshClientHandler handler, std::string algorithm,
                                                      std::string fingerprint) {
  HostKeyRequest req{"ssh", handler.host, handler.port, std::move(algorithm), std::move(fingerprint)};
  auto state = app_state_ptr();
  auto r = co_await state->trust_store.verify_host_key(std::move(req));
  co_return r;
}

std::filesystem::path expand_tilde(const std::string& path) {
  if (path.size() >= 2 && path[0] == '~' && (path[1] == '/' || path[1] == '\\')) {
    if (has_shell()) {
      auto home = shell().home_dir();
      // Both leading characters are dropped: "~/keys/a" gives home / "keys/a". Were the slash
      // kept, the right side would be absolute and replace the home folder. With no home folder
      // known, the path stays as written.
      if (home) return *home / path.substr(2);
    }
  }
  return std::filesystem::path(path);
}

std::optional<std::filesystem::path> certificate_path(const std::filesystem::path& key_path,
                                                      const std::optional<std::string>& cert_path) {
  // A given path is not tested for existence, so a wrong one later fails with a read error instead
  // of being passed over silently.
  if (cert_path && !is_blank(*cert_path)) return expand_tilde(*cert_path);
  std::filesystem::path candidate(key_path.string() + "-cert.pub");
  struct stat st{};
  if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
  return std::nullopt;
}

Task<Result<std::shared_ptr<SshClient>>> ssh_connect(ConnectionNode node, std::optional<Secret> inline_secret) {
  // 1. The secret: the passed fields over the stored ones.
  auto state = app_state_ptr();
  Secret secret = co_await resolve_connection_secret(state->vault, node.id, std::move(inline_secret));
  SecretWiper secret_wiper{secret};
  // 2. The SSH block.
  if (!node.ssh) co_return fail_msg("conexão sem configuração SSH");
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
  // A configured 0 becomes 1 second. The clock is steady, so a change of the system time does not
  // move the deadline.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::max<uint32_t>(cfg.connect_timeout_secs, 1));
  std::string timeout_text = fmt::format("tempo esgotado ao conectar em {}:{}", cfg.host, cfg.port);

  // 7. Resolution, TCP, identification, key exchange and the server-key check, within the deadline.
  auto tcp = co_await tcp_connect(cfg.host, cfg.port, deadline);
  // No value means that the deadline passed; a value may still be a failure with its own text.
  if (!tcp) co_return fail_msg(timeout_text);
  if (!*tcp) co_return fail(tcp->error());
  auto created = SshConnection::create((*tcp)->fd, (*tcp)->peer, cfg.keepalive_secs);
  if (!created) co_return fail(created.error());
  std::shared_ptr<SshConnection> conn = *created;
  conn->start();
  // Until a handle exists, every way out ends the connection by closing it.
  struct Abandon {
    // Emptying c disarms the guard, which is done only once authentication has succeeded.
    std::shared_ptr<SshConnection> c;
    ~Abandon() {
      if (c) c->shutdown(false);
    }
  } abandon{conn};

  auto kex = co_await run_key_exchange(conn, deadline);
  if (kex.timed_out) co_return fail_msg(timeout_text);
  if (!kex.result) co_return fail(kex.result.error());
  auto check = SshClientHandler::check_server_key(handler, kex.result->algorithm, kex.result->fingerprint);
  // If the deadline passes first, the check goes on by itself, which is why it owns its handler
  // and strings.
  auto verdict = co_await await_until<Result<bool>>(std::move(check), deadline);
  if (!verdict) co_return fail_msg(timeout_text);
  if (!*verdict) co_return fail(verdict->error());
  if (!**verdict) co_return fail_msg("chave do host rejeitada");

  // 8. One authentication attempt.
  std::string user = cfg.username;
  AuthResult auth;
  if (!by_key) {
    if (!secret.password) co_return fail_msg("nenhuma senha informada para esta conexão");
    // Copies of attempt share this one string, so the clear() after the attempt empties it for all
    // of them.
    auto password = std::make_shared<SecretString>(*secret.password);
    auto attempt = [user, password](ssh_session s) { return ssh_userauth_password(s, user.c_str(), password->c_str()); };
    auth = co_await run_auth(conn, attempt);
    password->clear();
  } else {
    auto passphrase = std::make_shared<std::optional<std::string>>();
    if (secret.passphrase) *passphrase = secret.passphrase->plain_copy();  // wiped below
    auto job = [key_path, cert_path, passphrase] { return load_key_files(key_path, cert_path, passphrase); };
    auto loaded = co_await run_blocking(job);
    // Wiped before the results are looked at, so the failing returns below leave no passphrase
    // behind.
    wipe(*passphrase);
    if (!loaded.key) co_return fail_msg(fmt::format("não foi possível ler a chave {}: {}", key_path.string(), loaded.key.error()));
    // Shared ownership makes attempt copyable, as std::function requires, and keeps the key alive
    // across its repeats.
    auto key = std::shared_ptr<ssh_key_struct>(loaded.key->release(), SshKeyDeleter{});
    if (loaded.cert) {
      if (!*loaded.cert)
        co_return fail_msg(fmt::format("não foi possível ler o certificado {}: {}", cert_path->string(), loaded.cert->error()));
      // Attaches the certificate to the private key, so that the public-key attempt below presents
      // it.
      if (ssh_pki_copy_cert_to_privkey((**loaded.cert).get(), key.get()) != SSH_OK)
        co_return fail_msg(fmt::format("não foi possível ler o certificado {}: {}", cert_path->string(),
                                       "o certificado não corresponde à chave"));
    }
    // libssh picks the RSA signature hash from the server's "server-sig-algs" (rsa-sha2-512, then
    // rsa-sha2-256, else ssh-rsa), which arrives before the user-authentication service is accepted.
    auto attempt = [user, key](ssh_session s) { return ssh_userauth_publickey(s, user.c_str(), key.get()); };
    auth = co_await run_auth(conn, attempt);
  }
  if (auth.outcome == AuthOutcome::Error) co_return fail(auth.error);
  if (auth.outcome == AuthOutcome::Refused)
    co_return fail_msg(fmt::format("autenticação recusada para {}@{}", cfg.username, cfg.host));
  abandon.c.reset();
  co_return std::make_shared<SshClient>(conn);
}

Task<void> ssh_disconnect(std::shared_ptr<SshClient> client) {
  // A null client is accepted and does nothing.
  if (client) co_await client->disconnect();
}

namespace {
// Holds its own reference to the client, so the handle outlives the caller's until the disconnect
// has been handed over.
Task<void> disconnect_task(std::shared_ptr<SshClient> client) {
  co_await ssh_disconnect(client);
  client.reset();
}
}  // namespace

void background_disconnect(std::shared_ptr<SshClient> client) { spawn_task(disconnect_task(std::move(client))); }

}  // namespace sk
