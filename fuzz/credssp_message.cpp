// CredSSP messages on any bytes: the TSRequest decoder and the public key of a server certificate.
// Never a crash, a leak or undefined behaviour; a decoded request encodes and decodes to the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "rdp/credssp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> b(data, size);
  if (auto r = sk::decode_ts_request(b)) {
    auto again = sk::decode_ts_request(sk::encode_ts_request(*r));
    if (!again || again->version != r->version || again->nego_token != r->nego_token ||
        again->auth_info != r->auth_info || again->pub_key_auth != r->pub_key_auth ||
        again->error_code != r->error_code || again->client_nonce != r->client_nonce)
      std::abort();
  }
  bool unreadable = false;
  (void)sk::subject_public_key(b, &unreadable);
  return 0;
}
