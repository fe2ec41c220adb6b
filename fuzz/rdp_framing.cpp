// The remote-desktop framing on any bytes: frame cutting (TPKT and fast-path lengths), the X.224
// Connection Confirm, MCS Send Data headers and PDU choice, BER and PER lengths, and the rewrite of
// the server security data. Never a crash or undefined behaviour; a complete frame fits the buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "rdp/framing.hpp"
#include "rdp/standard_security/crypto.hpp"
#include "rdp/wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> b(data, size);
  auto cut = sk::rdp::rdp_frame_length(b);
  if (cut.complete() && (cut.length > size || cut.length <= 3)) std::abort();
  (void)sk::parse_x224_confirm(b);
  (void)sk::is_x224_connection_request(b);
  (void)sk::mcs_pdu_choice(b);
  if (auto h = sk::parse_mcs_send_data_header(b)) {
    if (h->header_length > size) std::abort();
  }
  std::vector<uint8_t> copy(b.begin(), b.end());
  for (size_t at = 0; at < size && at < 16; ++at) {
    if (auto f = sk::rdp::ber_read_length(b, at)) {
      if (f->offset + f->width > size) std::abort();
      (void)sk::rdp::ber_write_length(copy, *f, f->value);
    }
    if (auto f = sk::rdp::per_read_length(b, at)) {
      if (f->offset + f->width > size) std::abort();
      (void)sk::rdp::per_write_length(copy, *f, f->value);
    }
  }
  sk::BerReader reader(b);
  while (reader.ok() && !reader.at_end()) {
    uint8_t tag = reader.peek_tag();
    if (tag == 0x02) {
      (void)reader.read_integer();
    } else {
      (void)reader.read(tag);
    }
  }
  if (sk::rdp::is_mcs_connect_pdu(b, sk::rdp::kMcsConnectResponseTag)) {
    if (auto sec = sk::rdp::find_server_security_data(b)) {
      if (sec->offset > size) std::abort();
      (void)sk::rdp::rewrite_server_security_data(b, sec->offset, sec->length);
    }
  }
  return 0;
}
