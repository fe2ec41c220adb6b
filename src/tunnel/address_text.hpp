// Addresses as text for the SSH server and for SOCKS5 destinations: dotted decimal for IPv4, the
// canonical form of RFC 5952 for IPv6 (without brackets).
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace sk {

std::string ipv4_to_string(const std::array<uint8_t, 4>& b);
// Lower-case hexadecimal without leading zeros, the longest run of two or more zero groups (the first
// of equal runs) written "::", and an IPv4-mapped address (::ffff:a.b.c.d) ending in dotted decimal.
std::string ipv6_to_string(const std::array<uint8_t, 16>& b);

}  // namespace sk
