/*
 * Obtains the server's host key through the first key exchange and has the trust store judge it,
 * while watching that the connection stays up. run_key_exchange steps libssh on the owner thread
 * and yields the key's algorithm and fingerprint. check_server_key_until then starts two tasks
 * that share one mailbox, one asking the trust store and one waiting for the connection to end,
 * and takes whichever result comes first before the deadline.
 */
#include "ssh/host_key.hpp"

#include <atomic>

#include "hostkey/trust_store.hpp"
#include "lib/base64.hpp"
#include "lib/files.hpp"
#include "lib/mailbox.hpp"
#include "state/app_state.hpp"

namespace sk {

Task<Result<bool>> SshClientHandler::check_server_key(SshClientHandler handler, std::string algorithm,
                                                      std::string fingerprint, PromptScope scope) {
  HostKeyRequest req{"ssh", handler.host, handler.port, std::move(algorithm), std::move(fingerprint)};
  auto state = app_state_ptr();
  auto r = co_await state->trust_store.verify_host_key(std::move(req), std::move(scope));
  co_return r;
}

namespace {

// Holds its own share of the mailbox, so an answer that comes after the waiter has left is still
// pushed without harm.
Task<void> check_into(SshClientHandler handler, ServerKey key, PromptScope scope,
                      std::shared_ptr<Mailbox<Result<bool>>> out) {
  auto r = co_await SshClientHandler::check_server_key(std::move(handler), std::move(key.algorithm),
                                                       std::move(key.fingerprint), std::move(scope));
  out->push(std::move(r));
}

// Until `checking` turns false: when the connection ends first, its error goes to `out` and the
// attempt ends.
Task<void> watch_connection(std::shared_ptr<SshOwnerThread> owner, std::shared_ptr<std::atomic<bool>> checking,
                            std::shared_ptr<CancelToken> attempt, std::shared_ptr<Mailbox<Result<bool>>> out) {
  using Gone = std::optional<AppError>;
  auto still = [checking](SshOwnerThread&) -> std::optional<Gone> {
    if (checking->load()) return std::nullopt;
    // An engaged result holding an empty error: it ends the call and says that the check finished
    // first. The nullopt above keeps the call pending instead.
    return Gone{};
  };
  auto gone = [](const AppError& why) { return Gone{why}; };
  Gone ended = co_await owner->call<Gone>(still, gone);
  if (!ended) co_return;
  // Pushed before the cancel, so that the connection's error is in the mailbox ahead of anything
  // the cancelled check answers.
  out->push(fail(std::move(*ended)));
  if (attempt) attempt->cancel();
}

}  // namespace

Task<std::optional<Result<bool>>> check_server_key_until(SshClientHandler handler, ServerKey key,
                                                         std::shared_ptr<SshOwnerThread> owner, PromptScope scope) {
  auto box = make_mailbox<Result<bool>>();
  auto checking = std::make_shared<std::atomic<bool>>(true);
  spawn_task(watch_connection(owner, checking, scope.ended, box));
  // Copied out before scope is moved into the check below; the watch has already taken its token.
  const SteadyTime deadline = scope.deadline;
  spawn_task(check_into(std::move(handler), std::move(key), std::move(scope), box));
  auto verdict = co_await box->pop_until(deadline);
  // Must come before the post below: a turn that still read true would leave the watch pending.
  checking->store(false);
  // A prompt its deadline ended answers false as the deadline passes: that is the deadline's, not a
  // refusal.
  if (verdict && *verdict && !**verdict && std::chrono::steady_clock::now() >= deadline) verdict.reset();
  owner->post(0, [](SshOwnerThread&) {});  // a turn of the connection's loop, which ends the watch
  co_return verdict;
}

Task<KeyExchangeOutcome> run_key_exchange(std::shared_ptr<SshOwnerThread> owner, SteadyTime deadline) {
  auto fn = [deadline](SshOwnerThread& c) -> std::optional<KeyExchangeOutcome> {
    // Tested before each step, so a late success is reported as a timeout, with an empty key that
    // must not be read.
    if (std::chrono::steady_clock::now() >= deadline) return KeyExchangeOutcome{true, ServerKey{}};
    int rc = c.connect_step();
    if (rc == SSH_AGAIN) {
      // Without this wake-up, a server that sends nothing would give the loop no reason to look at
      // the deadline again.
      c.wake_at(deadline);
      return std::nullopt;
    }
    if (rc != SSH_OK) return KeyExchangeOutcome{false, fail(c.library_error())};
    ssh_key key = nullptr;
    // From here the key is owned by this function and freed on each way out, after its name and
    // base64 form were read.
    if (ssh_get_server_publickey(c.session(), &key) != SSH_OK || !key)
      return KeyExchangeOutcome{false, fail(c.library_error())};
    ServerKey done;
    enum ssh_keytypes_e type = ssh_key_type(key);
    const char* name = ssh_key_type_to_char(type);
    done.algorithm = name ? name : "unknown";
    char* b64 = nullptr;
    if (ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK || !b64) {
      ssh_key_free(key);
      return KeyExchangeOutcome{false, fail(c.library_error())};
    }
    // The hash covers the binary key, not its base64 text.
    auto blob = base64_decode(b64);
    ssh_string_free_char(b64);
    if (!blob) {
      ssh_key_free(key);
      return KeyExchangeOutcome{false, fail(AppError::ssh("chave do servidor ilegível"))};
    }
    done.fingerprint = cert_fingerprint_sha256(*blob);
    ssh_key_free(key);
    c.set_established();
    return KeyExchangeOutcome{false, std::move(done)};
  };
  // Turns the end of the connection during the exchange into a failed outcome, distinct from a
  // timeout.
  auto gone = [](const AppError& e) { return KeyExchangeOutcome{false, fail(e)}; };
  auto r = co_await owner->call<KeyExchangeOutcome>(fn, gone);
  co_return r;
}

}  // namespace sk
