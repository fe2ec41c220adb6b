// Changed regions of the desktop image, merged between flushes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "rdp/messages.hpp"

namespace sk {

// Inclusive rectangle.
struct DirtyRect {
  uint16_t left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const DirtyRect&) const = default;
};

// Joins the first entry that overlaps or touches N (edges and corners count), else appends; more than
// 16 entries collapse into their bounding box.
void merge_dirty_rect(std::vector<DirtyRect>& pending, DirtyRect n);

// Sends every pending entry, clipped to the W×H image (rows of W×4 bytes), as kind-2 messages and
// empties the list. Entries that start outside the image are dropped.
void flush_pending_rects(std::vector<DirtyRect>& pending, std::span<const uint8_t> image, uint32_t stride,
                         uint16_t w, uint16_t h, const UiSender& ui, bool force_opaque = true);

}  // namespace sk
