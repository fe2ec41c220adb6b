#include "ssh/receive_window.hpp"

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

bool running_library_known() {
  static const bool known = ssh_version(SSH_VERSION_INT(0, 9, 0)) != nullptr &&
                            ssh_version(SSH_VERSION_INT(0, 11, 0)) == nullptr;
  return known;
}

}  // namespace

uint32_t narrow_receive_window(ssh_channel ch) {
  if (!kKnownLibrary || !ch || !running_library_known()) return kLibsshChannelWindow;
  // The record is the one expected only if its figures are those of a session channel just opened.
  if (field(ch, offsetof(ChannelRecordStart, local_window)) != kInitialWindow ||
      field(ch, offsetof(ChannelRecordStart, local_maxpacket)) != kMaxPacket ||
      field(ch, offsetof(ChannelRecordStart, remote_window)) != ssh_channel_window_size(ch))
    return kLibsshChannelWindow;
  const uint32_t counted = kInitialWindow + (kLibsshChannelWindow - kNarrowedChannelWindow);
  std::memcpy(reinterpret_cast<unsigned char*>(ch) + offsetof(ChannelRecordStart, local_window), &counted,
              sizeof counted);
  return kNarrowedChannelWindow;
}

}  // namespace sk
