// The unencrypted OpenSSH private-key file text of one key: the form libssh imports and signs with
// for every key type, made here from keys read in other formats (PuTTY files, PKCS#8 Ed25519).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "lib/secret_string.hpp"

namespace sk {

// Keeps `bytes` wiped when the scope ends: a buffer that held key material.
struct WipeOnExit {
  std::vector<uint8_t>* bytes;
  ~WipeOnExit() { wipe(*bytes); }
};

// SSH wire strings (a length, then the bytes), also used for mpints.
void append_ssh_string(std::vector<uint8_t>& out, std::span<const uint8_t> bytes);
void append_ssh_string(std::vector<uint8_t>& out, std::string_view text);

// An Ed25519 key's fields after its type in the OpenSSH private section: the public key, then the
// seed and the public key together (64 bytes).
void append_ed25519_private_fields(std::vector<uint8_t>& out, std::span<const uint8_t> public_key,
                                   std::span<const uint8_t> seed);

// The file text: `public_blob` the public key in wire form, `private_fields` the key type's name as
// a wire string followed by its fields in the order of the OpenSSH private section.
SecretString openssh_private_key_text(std::span<const uint8_t> public_blob, std::span<const uint8_t> private_fields,
                                      std::string_view comment);

}  // namespace sk
