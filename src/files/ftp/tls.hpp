// The TLS client configuration of one FTPS control connection and of every data connection opened
// for it: TLS 1.2 and 1.3 only, no chain check, and the first certificate seen pinned for them all.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "lib/error.hpp"
#include "lib/guarded.hpp"

namespace sk {

// The DER bytes of the first certificate a handshake of this configuration presented. Filled once,
// never cleared.
using PinSlot = Guarded<std::optional<std::vector<uint8_t>>>;

inline constexpr const char* kOtherCertificateText = "o canal de dados apresentou outro certificado";

class FtpsConfig {
 public:
  // Msg "TLS: {}" with OpenSSL's text when the context cannot be built.
  static Result<std::shared_ptr<FtpsConfig>> create(std::shared_ptr<PinSlot> pin);
  ~FtpsConfig();
  FtpsConfig(const FtpsConfig&) = delete;
  FtpsConfig& operator=(const FtpsConfig&) = delete;

  SSL_CTX* context() const { return ctx_; }
  const std::shared_ptr<PinSlot>& pin() const { return pin_; }

  // A session for a data connection to resume (a copy of its own, or null): servers may refuse a
  // data connection that does not. A TLS 1.3 ticket not used yet is taken first, the newest first
  // (servers may accept each ticket once); else the session handed out last again (TLS 1.2). The
  // kept sessions are copies that no connection runs on, so the end of one connection never spoils
  // them for the next.
  SSL_SESSION* take_session();

  // PinFirstCert's check of a presented end-entity certificate: pins the first, then accepts only
  // the same bytes.
  bool check_certificate(const std::vector<uint8_t>& der);

 private:
  FtpsConfig() = default;
  static int on_new_session(SSL* ssl, SSL_SESSION* session);
  SSL_CTX* ctx_ = nullptr;
  std::shared_ptr<PinSlot> pin_;
  struct Sessions {
    std::vector<SSL_SESSION*> fresh;  // received, not handed out yet
    SSL_SESSION* last = nullptr;      // handed out last
  };
  Guarded<Sessions> sessions_;
};

}  // namespace sk
