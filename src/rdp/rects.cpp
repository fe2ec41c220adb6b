/*
 * Keeps a short list of changed areas between flushes, then turns those inside the image into
 * messages of a 9-byte header and tightly packed pixel rows. The caller owns the list and passes
 * it to both functions. Nothing here locks it.
 */
#include "rdp/rects.hpp"

#include <algorithm>
#include <cstring>

namespace sk {

// Saturates, since 65535 + 1 would wrap to 0 and break the touch test.
static uint16_t plus1(uint16_t v) { return v == 65535 ? v : uint16_t(v + 1); }

void merge_dirty_rect(std::vector<DirtyRect>& pending, DirtyRect n) {
  for (auto& e : pending) {
    // Edges are inclusive: an entry ending at 9 touches one starting at 10, as plus1(9) is 10.
    if (e.left <= plus1(n.right) && plus1(e.right) >= n.left && e.top <= plus1(n.bottom) && plus1(e.bottom) >= n.top) {
      e.left = std::min(e.left, n.left);
      e.top = std::min(e.top, n.top);
      e.right = std::max(e.right, n.right);
      e.bottom = std::max(e.bottom, n.bottom);
      return;
    }
  }
  pending.push_back(n);
  if (pending.size() > 16) {
    DirtyRect b = pending[0];
    for (const auto& e : pending) {
      b.left = std::min(b.left, e.left);
      b.top = std::min(b.top, e.top);
      b.right = std::max(b.right, e.right);
      b.bottom = std::max(b.bottom, e.bottom);
    }
    pending.assign(1, b);
  }
}

void flush_pending_rects(std::vector<DirtyRect>& pending, std::span<const uint8_t> image, uint32_t stride,
                         uint16_t w, uint16_t h, const UiSender& ui, bool force_opaque) {
  auto list = std::move(pending);
  pending.clear();
  for (const auto& r : list) {
    // Zero sizes must go first, because w - 1 would wrap to 65535 below.
    if (w == 0 || h == 0 || r.left >= w || r.top >= h) continue;
    uint16_t right = std::min<uint16_t>(r.right, uint16_t(w - 1));
    uint16_t bottom = std::min<uint16_t>(r.bottom, uint16_t(h - 1));
    if (right < r.left || bottom < r.top) continue;
    uint16_t rw = uint16_t(right - r.left + 1), rh = uint16_t(bottom - r.top + 1);
    // Columns 10 to 19 and rows 5 to 9 give 10×5 pixels, so 209 bytes.
    std::vector<uint8_t> msg(9 + size_t(rw) * rh * 4);
    msg[0] = kRdpMsgRect;
    auto hdr = rdp_header4(r.left, r.top, rw, rh);
    std::memcpy(msg.data() + 1, hdr.data(), 8);
    uint8_t* out = msg.data() + 9;
    for (uint32_t row = r.top; row <= bottom; ++row) {
      size_t off = size_t(row) * stride + size_t(r.left) * 4;
      // Rows not copied stay zero in the message.
      if (off + size_t(rw) * 4 > image.size()) break;
      std::memcpy(out, image.data() + off, size_t(rw) * 4);
      if (force_opaque)
        for (size_t i = 3; i < size_t(rw) * 4; i += 4) out[i] = 0xFF;
      out += size_t(rw) * 4;
    }
    ui.send(PixelMessage{std::move(msg)});
  }
}

}  // namespace sk
