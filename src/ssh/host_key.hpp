// The server's host key: read after the first key exchange and confirmed with the trust store.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "hostkey/trust_store.hpp"
#include "lib/error.hpp"
#include "lib/runtime.hpp"
#include "ssh/owner_thread.hpp"

namespace sk {

// The per-connection callback object: the configured host and port, for the server-key check.
struct SshClientHandler {
  std::string host;
  uint16_t port = 22;
  // Asks the trust store about the server's host key (algorithm name in SSH form, "SHA256:" + unpadded
  // base64 fingerprint of its wire blob): true to accept, false to refuse, or the trust store's error.
  // (Static, taking the handler by value: the check may outlive the connect that started it.)
  // A prompt it shows ends with the attempt of `scope`.
  static Task<Result<bool>> check_server_key(SshClientHandler handler, std::string algorithm, std::string fingerprint,
                                             PromptScope scope = {});
};

// The host key the server presented.
struct ServerKey {
  std::string algorithm;
  std::string fingerprint;
};

struct KeyExchangeOutcome {
  bool timed_out = false;
  Result<ServerKey> result = ServerKey{};
};

// check_server_key within the attempt of `scope`: none when its deadline passes first, the connection's
// error when the connection ends first (the server gone). Either way, and when `scope.ended` is
// cancelled, the prompt is withdrawn and stores nothing.
Task<std::optional<Result<bool>>> check_server_key_until(SshClientHandler handler, ServerKey key,
                                                         std::shared_ptr<SshOwnerThread> owner, PromptScope scope);

// Identification and the first key exchange, on the owner thread, until the deadline; on success the
// connection counts as established (its loop runs libssh's poller and keepalives from then on).
Task<KeyExchangeOutcome> run_key_exchange(std::shared_ptr<SshOwnerThread> owner, SteadyTime deadline);

}  // namespace sk
