/*
 * Makes one login attempt on an SSH connection and turns libssh's return codes into an AuthResult.
 * Both entry points wrap the libssh call in a closure and pass it to run_auth, which has the owner
 * thread repeat it until it gives a final answer or the deadline passes. Secrets and keys sit
 * behind shared pointers captured by the closures, so they live as long as a step may still use
 * them. For a key login, the files are loaded on the blocking pool before the owner thread is
 * involved.
 */
#include "ssh/auth.hpp"

#include <sys/stat.h>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <fmt/format.h>

#include "port/shell.hpp"
#include "ssh/keys.hpp"

namespace sk {

namespace {

// An empty string is blank. U8_NEXT advances i and yields a negative value for malformed UTF-8,
// which counts as content, so such a path is still used as given.
bool is_blank(const std::string& s) {
  int32_t i = 0, n = int32_t(s.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(s.data(), i, n, c);
    if (c < 0 || !u_isUWhiteSpace(c)) return false;
  }
  return true;
}

// One attempt, repeated on the owner thread while libssh answers SSH_AUTH_AGAIN, until the deadline.
Task<AuthResult> run_auth(std::shared_ptr<SshOwnerThread> owner, std::function<int(ssh_session)> attempt,
                          SteadyTime deadline) {
  auto fn = [attempt, deadline](SshOwnerThread& c) -> std::optional<AuthResult> {
    // Tested before each attempt, so nothing is sent once the deadline has passed. The empty error
    // is a filler: it carries a reason only with the Error outcome.
    if (std::chrono::steady_clock::now() >= deadline) return AuthResult{AuthOutcome::TimedOut, AppError::ssh("")};
    int rc = attempt(c.session());
    switch (rc) {
      case SSH_AUTH_AGAIN:
        // Asks for another run at the deadline even if the server stays silent; that run is the
        // one that answers TimedOut.
        c.wake_at(deadline);
        return std::nullopt;
      case SSH_AUTH_SUCCESS:
        c.set_authenticated();
        return AuthResult{AuthOutcome::Success, AppError::ssh("")};
      case SSH_AUTH_DENIED:
      case SSH_AUTH_PARTIAL:
        return AuthResult{AuthOutcome::Refused, AppError::ssh("")};
      default:
        return AuthResult{AuthOutcome::Error, c.library_error()};
    }
  };
  auto gone = [](const AppError& e) { return AuthResult{AuthOutcome::Error, e}; };
  auto r = co_await owner->call<AuthResult>(fn, gone);
  co_return r;
}

// `cert` is empty when no path was given or the key itself failed; otherwise it holds the
// certificate or the reason it could not be read.
struct LoadedKey {
  tl::expected<SshKey, std::string> key = tl::unexpected(std::string());
  std::optional<tl::expected<SshKey, std::string>> cert;
};

LoadedKey load_key_files(std::filesystem::path key_path, std::optional<std::filesystem::path> cert_path,
                         std::shared_ptr<const std::optional<SecretString>> passphrase) {
  LoadedKey out;
  out.key = load_private_key(key_path, *passphrase);
  if (out.key && cert_path) out.cert = load_certificate(*cert_path);
  return out;
}

}  // namespace

std::filesystem::path expand_tilde(const std::string& path) {
  // "~/.ssh/id" gives home / ".ssh/id": both leading characters are dropped, because joining a
  // path that begins with "/" would replace the home folder. A lone "~" and "~user/x" stay
  // unchanged, as does every path when no home folder is known.
  if (path.size() >= 2 && path[0] == '~' && (path[1] == '/' || path[1] == '\\')) {
    std::optional<std::filesystem::path> home;
    with_shell([&](Shell& s) {
      if (auto h = s.home_dir()) home = std::move(*h);
    });
    if (home) return *home / path.substr(2);
  }
  return std::filesystem::path(path);
}

std::optional<std::filesystem::path> certificate_path(const std::filesystem::path& key_path,
                                                      const std::optional<std::string>& cert_path) {
  if (cert_path && !is_blank(*cert_path)) return expand_tilde(*cert_path);
  // The suffix follows the full file name: "/k/id_rsa" gives "/k/id_rsa-cert.pub". Only this
  // guessed path is checked for existence; an explicit one that is missing fails later, when it is
  // loaded.
  std::filesystem::path candidate(key_path.string() + "-cert.pub");
  struct stat st{};
  if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
  return std::nullopt;
}

Task<AuthResult> authenticate_password(std::shared_ptr<SshOwnerThread> owner, std::string user, SecretString password,
                                       SteadyTime deadline) {
  auto shared = std::make_shared<const SecretString>(std::move(password));
  // Copies of the closure share one password buffer instead of duplicating the secret.
  auto attempt = [user, shared](ssh_session s) { return ssh_userauth_password(s, user.c_str(), shared->c_str()); };
  auto r = co_await run_auth(owner, attempt, deadline);
  co_return r;
}

Task<Result<AuthResult>> authenticate_with_key(std::shared_ptr<SshOwnerThread> owner, std::string user,
                                               std::filesystem::path key_path,
                                               std::optional<std::filesystem::path> cert_path,
                                               std::optional<SecretString> passphrase, SteadyTime deadline) {
  auto shared = std::make_shared<const std::optional<SecretString>>(std::move(passphrase));
  auto job = [key_path, cert_path, shared] { return load_key_files(key_path, cert_path, shared); };
  auto loaded = co_await run_blocking(job);
  shared.reset();  // the job's copy of the pointer is gone with the job: this wipes the passphrase
  if (!loaded.key) co_return fail_msg(fmt::format("não foi possível ler a chave {}: {}", key_path.string(), loaded.key.error()));
  // Ownership moves from the loaded key into a shared pointer, since the closure below must be
  // copyable to fit in a std::function.
  auto key = std::shared_ptr<ssh_key_struct>(loaded.key->release(), SshKeyDeleter{});
  if (loaded.cert) {
    if (!*loaded.cert)
      co_return fail_msg(fmt::format("não foi possível ler o certificado {}: {}", cert_path->string(), loaded.cert->error()));
    // Must come before the attempt: the certificate travels inside the private key, and
    // ssh_userauth_publickey then offers it.
    if (ssh_pki_copy_cert_to_privkey((**loaded.cert).get(), key.get()) != SSH_OK)
      co_return fail_msg(fmt::format("não foi possível ler o certificado {}: {}", cert_path->string(),
                                     "o certificado não corresponde à chave"));
  }
  // libssh picks the RSA signature hash from the server's "server-sig-algs" (rsa-sha2-512, then
  // rsa-sha2-256, else ssh-rsa), which arrives before the user-authentication service is accepted.
  auto attempt = [user, key](ssh_session s) { return ssh_userauth_publickey(s, user.c_str(), key.get()); };
  auto r = co_await run_auth(owner, attempt, deadline);
  co_return r;
}

}  // namespace sk
