/*
 * Reads the two things needed from a raw KDC reply: whether its announced length is acceptable,
 * and whether it is an error asking for TCP.
 */
#include "rdp/kerberos/kdc_reply.hpp"

#include <fmt/format.h>
#include <krb5.h>

#include "lib/byte_order.hpp"

namespace sk::rdp {

tl::expected<size_t, std::string> kdc_tcp_reply_length(std::span<const uint8_t, 4> prefix) {
  size_t len = load_u32be(prefix.data());
  // The limit itself is accepted: 1048576 passes, 1048577 is refused.
  if (len > kKdcMaxReply)
    return tl::unexpected(fmt::format("resposta do KDC grande demais ({} bytes; o limite é {})", len, kKdcMaxReply));
  return len;
}

bool kdc_reply_asks_for_tcp(krb5_context ctx, std::span<const uint8_t> framed) {
  if (framed.size() <= 4) return false;
  if (framed[4] != 0x7E) return false;  // [APPLICATION 30] KRB-ERROR
  krb5_data d;
  d.magic = KV5M_DATA;
  d.length = unsigned(framed.size() - 4);
  d.data = reinterpret_cast<char*>(const_cast<uint8_t*>(framed.data() + 4));
  krb5_error* err = nullptr;
  // A message that does not decode counts as "no", so the caller passes it on unchanged.
  if (krb5_rd_error(ctx, &d, &err) != 0) return false;
  // The decoded message holds the protocol's own number, while the library constant is offset by
  // its error table's base; subtracting the base makes them comparable.
  bool big = err->error == (KRB5KRB_ERR_RESPONSE_TOO_BIG - ERROR_TABLE_BASE_krb5);
  krb5_free_error(ctx, err);
  return big;
}

}  // namespace sk::rdp
