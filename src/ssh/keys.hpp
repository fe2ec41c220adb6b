// Private keys and OpenSSH certificates for public-key authentication.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <libssh/libssh.h>

#include "lib/error.hpp"
#include "lib/secret_string.hpp"

namespace sk {

struct SshKeyDeleter {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
using SshKey = std::unique_ptr<ssh_key_struct, SshKeyDeleter>;

// Reads a private key file: OpenSSH, PEM (PKCS#1 RSA also with the older encryption header, PKCS#8
// plain or encrypted, SEC1 EC) or PuTTY (.ppk versions 2 and 3). An encrypted key is decrypted with
// `passphrase`; without one it fails (nothing ever prompts). The error is the loader's text.
tl::expected<SshKey, std::string> load_private_key(const std::filesystem::path& path,
                                                   const std::optional<SecretString>& passphrase);
// The same from the file's text.
tl::expected<SshKey, std::string> parse_private_key(std::string_view text, const std::optional<SecretString>& passphrase);

// Reads a one-line OpenSSH certificate file ("type base64 [comment]"); anything but a certificate
// (a plain public key included) is refused.
tl::expected<SshKey, std::string> load_certificate(const std::filesystem::path& path);

// An Ed25519 key in a PKCS#8 PEM file (plain or encrypted), as OpenSSH private-key text: libssh
// imports such a file but cannot sign with the key it made of it. Nothing when the text is no such
// key, or cannot be read with the passphrase (the library's own reading then says why).
std::optional<SecretString> pkcs8_ed25519_as_openssh(const SecretString& text,
                                                     const std::optional<SecretString>& passphrase);

// A PuTTY private key decoded into the equivalent unencrypted OpenSSH private-key file text.
tl::expected<SecretString, std::string> ppk_to_openssh(std::string_view text, const std::optional<SecretString>& passphrase);

}  // namespace sk
