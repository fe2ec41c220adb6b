// SFTP packets from a server on any bytes: the framer cuts the stream (the first byte sets the size of
// the pieces it is fed in) and every reply decoder reads each packet's body. Never a crash, a leak or
// undefined behaviour; no packet is longer than the framer's limit.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "files/sftp/wire.hpp"

namespace {
void decode_all(std::span<const uint8_t> body) {
  namespace s = sk::sftp;
  if (auto st = s::decode_status(body)) (void)s::status_text(*st);
  (void)s::decode_handle(body);
  if (auto d = s::decode_data(body)) {
    if (d->size() > body.size()) std::abort();
  }
  (void)s::decode_names(body);
  (void)s::decode_attrs(body);
  (void)s::decode_version(body);
  (void)s::decode_limits(body);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t piece = size_t(data[0]) + 1;
  std::span<const uint8_t> rest(data + 1, size - 1);
  decode_all(rest);
  sk::sftp::PacketFramer framer;
  while (!rest.empty()) {
    size_t n = std::min(piece, rest.size());
    framer.feed(rest.first(n));
    rest = rest.subspan(n);
    while (auto p = framer.next()) {
      if (p->bytes.size() > sk::sftp::PacketFramer::kMaxPacket || p->body_offset > p->bytes.size()) std::abort();
      decode_all(p->body());
    }
    if (framer.error()) break;
  }
  return 0;
}
