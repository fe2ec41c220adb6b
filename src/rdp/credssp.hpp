// CredSSP (Network Level Authentication) over the TLS stream: our own TSRequest encoding
// (versions 2 to 6, client nonce and hash binding, TSCredentials) around an authentication package.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/secret_string.hpp"

#include "rdp/errors.hpp"
#include "rdp/wire.hpp"
#include "rdp/stream.hpp"

namespace sk {

// The authentication package CredSSP runs: NTLM (from the protocol library's module) or Kerberos,
// through the same interface (their tokens differ, nothing else changes).
class AuthPackage {
 public:
  virtual ~AuthPackage() = default;
  // The next token for the server; `done` is set once the package has nothing more to send after it.
  struct Step {
    Bytes token;
    bool done = false;
  };
  virtual StrResult<Step> step(std::span<const uint8_t> server_token) = 0;
  // Seals a message (signature, then the encrypted data) and opens one.
  virtual StrResult<Bytes> encrypt(std::span<const uint8_t> plain) = 0;
  virtual StrResult<Bytes> decrypt(std::span<const uint8_t> sealed) = 0;
};

struct CredsspIdentity {
  std::string user;
  std::string domain;
  SecretString password;
  std::string host;  // for the service name TERMSRV/host
};

// TSRequest (MS-CSSP 2.2.1).
struct TsRequest {
  uint32_t version = 6;
  std::optional<Bytes> nego_token;
  std::optional<Bytes> auth_info;
  std::optional<Bytes> pub_key_auth;
  std::optional<uint32_t> error_code;
  std::optional<Bytes> client_nonce;
};
Bytes encode_ts_request(const TsRequest& r);
std::optional<TsRequest> decode_ts_request(std::span<const uint8_t> der);
// TSCredentials with TSPasswordCreds (texts as UTF-16LE).
Bytes encode_ts_credentials(std::string_view domain, std::string_view user, std::string_view password);
// SHA-256 of the binding magic, the nonce and the public key (versions 5 and up).
Bytes credssp_binding_hash(bool client_to_server, std::span<const uint8_t> nonce, std::span<const uint8_t> public_key);
// The contents of the subjectPublicKey BIT STRING of a DER certificate; nothing when it has unused bits.
std::optional<Bytes> subject_public_key(std::span<const uint8_t> cert_der, bool* unreadable);

// Runs the whole exchange; a failure is a CredSSP connector error.
Task<tl::expected<void, ConnectError>> credssp_authenticate(RdpStream& tls, AuthPackage& pkg,
                                                              std::span<const uint8_t> public_key,
                                                              const CredsspIdentity& id);

}  // namespace sk
