#include "ssh/receive_window.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace sk {

namespace {

#if LIBSSH_VERSION_INT >= SSH_VERSION_INT(0, 9, 0) && LIBSSH_VERSION_INT < SSH_VERSION_INT(0, 11, 0)
constexpr bool kKnownLibrary = true;
#else
constexpr bool kKnownLibrary = false;
#endif

// How libssh 0.9-0.10's channel record begins (unchanged in these versions), up to the figures read
// or changed here.
struct ChannelRecordStart {
  void* session;
  uint32_t local_channel;
  uint32_t local_window;  // what libssh counts the server may still send
  int local_eof;
  uint32_t local_maxpacket;
  uint32_t remote_channel;
  uint32_t remote_window;
};

// What a session channel opened by ssh_channel_open_session starts with in these versions.
constexpr uint32_t kInitialWindow = 64'000;
constexpr uint32_t kMaxPacket = 32'768;

uint32_t field(ssh_channel ch, size_t offset) {
  uint32_t v;
  std::memcpy(&v, reinterpret_cast<const unsigned char*>(ch) + offset, sizeof v);
  return v;
}

uint32_t counted(ssh_channel ch) { return field(ch, offsetof(ChannelRecordStart, local_window)); }

void set_counted(ssh_channel ch, uint32_t v) {
  std::memcpy(reinterpret_cast<unsigned char*>(ch) + offsetof(ChannelRecordStart, local_window), &v, sizeof v);
}

bool running_library_known() {
  static const bool known = ssh_version(SSH_VERSION_INT(0, 9, 0)) != nullptr &&
                            ssh_version(SSH_VERSION_INT(0, 11, 0)) == nullptr;
  return known;
}

// The most a shift is let grow (what is undealt is bounded by the reader's own marks, far below).
constexpr uint64_t kMostShift = 1u << 30;

}  // namespace

std::optional<WindowShift> WindowShift::take(ssh_channel ch) {
  if (!kKnownLibrary || !ch || !running_library_known()) return std::nullopt;
  // The record is the one expected only if its figures are those of a session channel just opened.
  if (counted(ch) != kInitialWindow || field(ch, offsetof(ChannelRecordStart, local_maxpacket)) != kMaxPacket ||
      field(ch, offsetof(ChannelRecordStart, remote_window)) != ssh_channel_window_size(ch))
    return std::nullopt;
  WindowShift shift(ch, 0);
  shift.set(kLibsshChannelWindow - kNarrowedChannelWindow);
  return shift;
}

uint32_t WindowShift::following(uint64_t undealt, uint32_t refill) {
  const uint64_t v = undealt + kLibsshWidensBelow;
  // A refill above libssh's own mark leaves no shift until enough is undealt: libssh then widens as
  // it would, once the server may send fewer than 640,000 bytes, which is within the refill.
  return uint32_t(std::min(v > refill ? v - refill : 0, kMostShift));
}

void WindowShift::set(uint32_t shift) {
  // The count is what the server may still send plus the shift in effect; never below that shift
  // unless the server sent past its window (libssh then counts zero).
  const uint32_t now = counted(ch_);
  const uint32_t may_send = now > shift_ ? now - shift_ : 0;
  set_counted(ch_, may_send + shift);
  shift_ = shift;
}

bool WindowShift::widens_at_next_read() const { return counted(ch_) < kLibsshWidensBelow; }

}  // namespace sk
