// What the core reads of a KDC's reply (the TCP length, the error that asks for TCP) on any bytes:
// never a crash, a leak or undefined behaviour.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include <krb5.h>

#include "rdp/kerberos/kdc_reply.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static krb5_context ctx = [] {
    krb5_context c = nullptr;
    if (krb5_init_context(&c) != 0) std::abort();
    return c;
  }();
  std::span<const uint8_t> b(data, size);
  if (size >= 4) {
    auto len = sk::rdp::kdc_tcp_reply_length(b.first<4>());
    if (len && *len > sk::rdp::kKdcMaxReply) std::abort();
  }
  (void)sk::rdp::kdc_reply_asks_for_tcp(ctx, b);
  return 0;
}
