// The server's host key: read after the first key exchange and confirmed with the trust store.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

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
  static Task<Result<bool>> check_server_key(SshClientHandler handler, std::string algorithm, std::string fingerprint);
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

// check_server_key, waited for until the deadline: none when the deadline passes first. The check is
// not stopped then: it runs on to its end (a prompt stays pending until the user answers it or it
// expires, and a key accepted then is stored for the next connect) and its answer is dropped.
Task<std::optional<Result<bool>>> check_server_key_until(SshClientHandler handler, ServerKey key, SteadyTime deadline);

// Identification and the first key exchange, on the owner thread, until the deadline; on success the
// connection counts as established (its loop runs libssh's poller and keepalives from then on).
Task<KeyExchangeOutcome> run_key_exchange(std::shared_ptr<SshOwnerThread> owner, SteadyTime deadline);

}  // namespace sk
