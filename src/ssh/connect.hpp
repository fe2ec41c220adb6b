// Opening and ending the system's SSH client connections.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "lib/error.hpp"
#include "lib/records.hpp"
#include "lib/runtime.hpp"
#include "ssh/client.hpp"
#include "vault/secret.hpp"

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

// Opens an authenticated connection for the record's `ssh` block: the passed secret merged over the
// stored one, one deadline (max(connectTimeoutSecs, 1) seconds) over name resolution, TCP,
// identification, key exchange and the trust prompt, then one authentication attempt.
Task<Result<std::shared_ptr<SshClient>>> ssh_connect(ConnectionNode node, std::optional<Secret> secret);

// Hands a disconnect (reason 11, by application) to the connection; never fails, never waits for the
// message to be sent.
Task<void> ssh_disconnect(std::shared_ptr<SshClient> client);
// The same, started on the runtime; the caller does not wait.
void background_disconnect(std::shared_ptr<SshClient> client);

// "~/" or "~\" at the start becomes the user's home folder; anything else is taken as it stands.
std::filesystem::path expand_tilde(const std::string& path);

// The certificate to use beside a key: the given path when not blank, else "<key>-cert.pub" when it is
// an existing regular file, else none.
std::optional<std::filesystem::path> certificate_path(const std::filesystem::path& key_path,
                                                      const std::optional<std::string>& cert_path);

}  // namespace sk
