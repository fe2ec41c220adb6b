// What the core itself reads of a KDC's reply before the Kerberos library gets it: the 4-byte length
// in front of a TCP reply (RFC 4120 7.2.2) and, in a UDP reply, the error that asks for TCP instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include <tl/expected.hpp>

struct _krb5_context;

namespace sk::rdp {

inline constexpr size_t kKdcMaxReply = 1024 * 1024;  // a longer TCP reply is refused before allocation

// The length a TCP reply announces, or the text refusing one above kKdcMaxReply.
tl::expected<size_t, std::string> kdc_tcp_reply_length(std::span<const uint8_t, 4> prefix);

// Whether a framed reply (length, then the message) is a KRB-ERROR with KRB_ERR_RESPONSE_TOO_BIG.
bool kdc_reply_asks_for_tcp(_krb5_context* ctx, std::span<const uint8_t> framed);

}  // namespace sk::rdp
