// Kerberos for CredSSP: the TGT and the TERMSRV service ticket are fetched first into a MEMORY
// credential cache, with every KDC exchange of the Kerberos library going through our own KDC client
// (the library never contacts a KDC itself); then GSSAPI (SPNEGO or plain Kerberos) builds the
// security tokens from that cache, and wraps and unwraps the CredSSP payloads.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "lib/runtime.hpp"
#include "lib/secret_string.hpp"
#include "rdp/kerberos/kdc_client.hpp"

namespace sk::rdp {

// True when the build has MIT Kerberos.
bool kerberos_available();

struct KerberosLogin {
  std::string user;      // "ana", or "ana@REALM"
  std::string domain;    // realm (upper-cased); empty: the user's realm or the default realm
  SecretString password;  // cleared after use
  std::string host;      // the server: the service ticket is for TERMSRV/host
};

struct KerberosFailure {
  std::string text;               // the Kerberos library's text, or the KDC client's
  std::optional<KdcError> kdc;    // when a KDC request failed
};

enum class GssMech { Spnego, Kerberos };

class KerberosClient {
 public:
  ~KerberosClient();
  KerberosClient(const KerberosClient&) = delete;
  KerberosClient& operator=(const KerberosClient&) = delete;

  // Fills a new MEMORY cache with the TGT and the TERMSRV ticket. KDC requests run on the caller's
  // executor through kdc_send; the Kerberos library itself runs on the blocking pool meanwhile.
  static Task<tl::expected<std::unique_ptr<KerberosClient>, KerberosFailure>> acquire(KerberosLogin login,
                                                                                    GssMech mech = GssMech::Spnego);

  struct Step {
    std::vector<uint8_t> token;  // to send (may be empty when complete)
    bool complete = false;
  };
  // One gss_init_sec_context step: empty input for the first call, then the server's token.
  tl::expected<Step, std::string> step(std::span<const uint8_t> input);
  // Confidentiality-protected wrap / unwrap on the established context.
  tl::expected<std::vector<uint8_t>, std::string> wrap(std::span<const uint8_t> plain);
  tl::expected<std::vector<uint8_t>, std::string> unwrap(std::span<const uint8_t> wrapped);

  // The service principal the ticket was fetched for, and the protocols of the KDC requests made.
  const std::string& service_principal() const;
  std::vector<KdcProtocol> kdc_requests() const;

  struct Impl;

 private:
  explicit KerberosClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace sk::rdp
