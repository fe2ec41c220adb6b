// The receive window of a channel: how much the server may send that we have not read yet.
//
// libssh 0.9 and 0.10 give the server a fixed 1,280,000 bytes whenever fewer than 640,000 are left,
// and offer no way to ask for less. For a terminal, everything inside that window is output still to
// be drawn after a Ctrl+C or before a key's echo; at the widget's few MB/s a full window is a quarter
// of a second or more. A terminal channel's window is therefore shifted: libssh's own count of the
// window is kept a chosen amount (the shift) above what the server may still send, so every widening
// it sends leaves the server that much short of libssh's figure. libssh reads the count only to
// decide when to widen and by how much (once it is under 640,000 at a read, up to 1,280,000), and the
// server never gets more than it was granted, so the shift only moves both figures down: the server
// gets 1,280,000 - shift whenever fewer than 640,000 - shift are left.
//
// The shift can be moved at any time on the connection's owner thread; it takes effect at the next
// read. A terminal's shift counts, besides a fixed part, what was read and its page has not drawn
// yet, so that the window covers everything in flight from the server's writer to the drawn screen
// and opens only as the page draws (WindowShift::following).
//
// Only a library whose channel record starts as libssh 0.9-0.10's does is shifted, checked at compile
// time, against the running library's version and on the channel's own figures at its open; any other
// keeps its window (and the tests that see the server's writer fail).
#pragma once

#include <libssh/libssh.h>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace sk {

// The window libssh gives the server on each channel (its WINDOWBASE), and below which it widens it
// again (WINDOWLIMIT).
inline constexpr uint32_t kLibsshChannelWindow = 1'280'000;
inline constexpr uint32_t kLibsshWidensBelow = kLibsshChannelWindow / 2;

// A terminal channel's window until its page reports what it draws, and below which the server's
// share is widened again: a window under ~700 KB holds a loopback `seq` flood's unread output to a
// few tenths of a second of drawing, and widening only once the server is within 64,000 bytes of its
// end still keeps a loopback server sending at 50 MB/s and more. Every widening libssh sends lifts
// the count from under kLibsshWidensBelow to kLibsshChannelWindow, so a window never gets narrower
// than about 640,000 bytes: what is in flight then is kept low by when the widenings come.
inline constexpr uint32_t kNarrowedChannelWindow = 704'000;
inline constexpr uint32_t kNarrowedWidensBelow = kLibsshWidensBelow - (kLibsshChannelWindow - kNarrowedChannelWindow);
static_assert(kNarrowedWidensBelow > 0 && kNarrowedWidensBelow < kNarrowedChannelWindow);

// libssh's count of one channel's window, shifted; owner thread only.
class WindowShift {
 public:
  // Takes a session channel just opened (before anything was read from it) and narrows its window
  // to kNarrowedChannelWindow; nullopt (the channel keeps libssh's window) when this libssh is not
  // one whose channel record is known.
  static std::optional<WindowShift> take(ssh_channel ch);

  // The shift of a window that follows a reader (a terminal's page): `undealt` bytes were read and
  // the reader has not dealt with them yet, and the server is let send more once what is in flight
  // (those and what it may still send) is under `refill`; each widening then lets what is in flight
  // reach refill + kLibsshWidensBelow. A refill of kNarrowedWidensBelow with nothing undealt is the
  // narrowed window.
  static uint32_t following(uint64_t undealt, uint32_t refill);

  // Moves the shift; libssh acts on it at its next read of the channel.
  void set(uint32_t shift);
  // Whether libssh widens the window at its next read of the channel.
  bool widens_at_next_read() const;

 private:
  WindowShift(ssh_channel ch, uint32_t shift) : ch_(ch), shift_(shift) {}
  ssh_channel ch_;
  uint32_t shift_;
};

}  // namespace sk
