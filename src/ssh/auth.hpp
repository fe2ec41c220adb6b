// User authentication of a connection: one attempt by password, private key or OpenSSH certificate,
// and where the key and certificate files are found.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "lib/error.hpp"
#include "lib/runtime.hpp"
#include "lib/secret_string.hpp"
#include "ssh/owner_thread.hpp"

namespace sk {

// "~/" or "~\" at the start becomes the user's home folder; anything else is taken as it stands.
std::filesystem::path expand_tilde(const std::string& path);

// The certificate to use beside a key: the given path when not blank, else "<key>-cert.pub" when it is
// an existing regular file, else none.
std::optional<std::filesystem::path> certificate_path(const std::filesystem::path& key_path,
                                                      const std::optional<std::string>& cert_path);

enum class AuthOutcome { Success, Refused, Error, TimedOut };
struct AuthResult {
  AuthOutcome outcome = AuthOutcome::Error;
  AppError error = AppError::ssh("");  // the library's error, for Error
};

// One password attempt with the user name and the password exactly as given (an empty one included).
// A partial success counts as a refusal. A server that has not answered by the deadline: TimedOut.
Task<AuthResult> authenticate_password(std::shared_ptr<SshOwnerThread> owner, std::string user, SecretString password,
                                       SteadyTime deadline);

// Loads the private key (decrypted with the passphrase when there is one) and the certificate when
// there is a path for one, on the blocking pool; a file that cannot be used fails with its message.
// Then one public-key attempt, with the certificate when there is one, answered by the deadline.
Task<Result<AuthResult>> authenticate_with_key(std::shared_ptr<SshOwnerThread> owner, std::string user,
                                               std::filesystem::path key_path,
                                               std::optional<std::filesystem::path> cert_path,
                                               std::optional<SecretString> passphrase, SteadyTime deadline);

}  // namespace sk
