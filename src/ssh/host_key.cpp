#include "ssh/host_key.hpp"

#include "hostkey/trust_store.hpp"
#include "lib/base64.hpp"
#include "lib/files.hpp"
#include "lib/mailbox.hpp"
#include "state/app_state.hpp"

namespace sk {

Task<Result<bool>> SshClientHandler::check_server_key(SshClientHandler handler, std::string algorithm,
                                                      std::string fingerprint) {
  HostKeyRequest req{"ssh", handler.host, handler.port, std::move(algorithm), std::move(fingerprint)};
  auto state = app_state_ptr();
  auto r = co_await state->trust_store.verify_host_key(std::move(req));
  co_return r;
}

namespace {

Task<void> check_into(SshClientHandler handler, ServerKey key, std::shared_ptr<Mailbox<Result<bool>>> out) {
  auto r = co_await SshClientHandler::check_server_key(std::move(handler), std::move(key.algorithm),
                                                       std::move(key.fingerprint));
  out->push(std::move(r));
}

}  // namespace

Task<std::optional<Result<bool>>> check_server_key_until(SshClientHandler handler, ServerKey key, SteadyTime deadline) {
  auto box = make_mailbox<Result<bool>>();
  spawn_task(check_into(std::move(handler), std::move(key), box));
  auto verdict = co_await box->pop_until(deadline);
  co_return verdict;
}

Task<KeyExchangeOutcome> run_key_exchange(std::shared_ptr<SshOwnerThread> owner, SteadyTime deadline) {
  auto fn = [deadline](SshOwnerThread& c) -> std::optional<KeyExchangeOutcome> {
    if (std::chrono::steady_clock::now() >= deadline) return KeyExchangeOutcome{true, ServerKey{}};
    int rc = c.connect_step();
    if (rc == SSH_AGAIN) {
      c.wake_at(deadline);
      return std::nullopt;
    }
    if (rc != SSH_OK) return KeyExchangeOutcome{false, fail(c.library_error())};
    ssh_key key = nullptr;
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
  auto gone = [](const AppError& e) { return KeyExchangeOutcome{false, fail(e)}; };
  auto r = co_await owner->call<KeyExchangeOutcome>(fn, gone);
  co_return r;
}

}  // namespace sk
