/*
 * Fills buffers with kernel random bytes and writes them out as text. Both text functions get
 * their bytes through os_random, which retries until the buffer is full.
 */
#include "lib/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "lib/fatal.hpp"

namespace sk {

void os_random(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    // One call may deliver fewer bytes than asked, so the next starts at `done`; an empty span
    // makes no call.
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      fatal("the operating system's random source failed");
    }
    done += size_t(n);
  }
}

std::string uuid_v4() {
  uint8_t b[16];
  os_random(b);
  // The version and variant bits are fixed: 0xFF becomes 0x4F here and 0xBF in b[8].
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                     b[14], b[15]);
}

std::string random_hex(size_t nbytes) {
  std::vector<uint8_t> b(nbytes);
  os_random(b);
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(nbytes * 2);
  for (uint8_t c : b) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0x0F]);
  }
  return out;
}

}  // namespace sk
