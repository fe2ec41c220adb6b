// The server security data of an MCS Connect Response and the server certificates (proprietary and
// X.509 chains, the DER RSA key) on any bytes: never a crash, a leak or undefined behaviour.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "rdp/standard_security/crypto.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> b(data, size);
  if (auto sec = sk::rdp::find_server_security_data(b)) {
    if (sec->offset > size) std::abort();
    if (sec->certificate) (void)sk::rdp::parse_server_certificate(*sec->certificate);
  }
  if (auto key = sk::rdp::parse_server_certificate(b)) {
    if (key->modulus.empty()) std::abort();
  }
  (void)sk::rdp::x509_rsa_public_key(b);
  (void)sk::rdp::parse_rsa_public_key_der(b);
  return 0;
}
