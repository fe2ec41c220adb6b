// The receive window of a channel: how much the server may send that we have not read yet.
//
// libssh 0.9 and 0.10 give the server a fixed 1,280,000 bytes whenever fewer than 640,000 are left,
// and offer no way to ask for less. For a terminal, everything inside that window is output still to
// be drawn after a Ctrl+C or before a key's echo; at the widget's few MB/s a full window (twice that
// once a paused channel is read again: libssh widens it on the first read, whatever it still buffers)
// is a quarter of a second or more. A terminal channel therefore has its window narrowed once, as it
// opens: libssh's own count of the window is raised by a fixed offset, so every widening it sends
// leaves the server that offset short of libssh's figure. libssh reads the count only to decide when
// to widen and by how much, and the server never gets more than it was granted, so the offset only
// moves both figures down: the server gets kNarrowedChannelWindow bytes whenever fewer than
// kNarrowedWidensBelow are left. Only a library whose channel record starts as libssh 0.9-0.10's does
// is narrowed, checked at compile time, against the running library's version and on the channel's
// own figures; any other keeps its window.
#pragma once

#include <libssh/libssh.h>

#include <cstddef>
#include <cstdint>

namespace sk {

// The window libssh gives the server on each channel (its WINDOWBASE), and below which it widens it
// again (WINDOWLIMIT).
inline constexpr uint32_t kLibsshChannelWindow = 1'280'000;
inline constexpr uint32_t kLibsshWidensBelow = kLibsshChannelWindow / 2;

// A narrowed channel's window, and below which the server's share is widened again (the offset must
// stay under libssh's 640,000, or its threshold would fall below zero and it would never widen the
// window again: about 640,000 bytes is as narrow as it gets). Sized by the
// terminal flood benchmark: a window under ~700 KB holds a loopback `seq` flood's unread output to
// about a tenth of a second of drawing, and widening only once the server is within 64,000 bytes of
// its end still keeps a loopback server sending at 50 MB/s and more.
inline constexpr uint32_t kNarrowedChannelWindow = 704'000;
inline constexpr uint32_t kNarrowedWidensBelow = kLibsshWidensBelow - (kLibsshChannelWindow - kNarrowedChannelWindow);
static_assert(kNarrowedWidensBelow > 0 && kNarrowedWidensBelow < kNarrowedChannelWindow);

// Narrows the window of a session channel just opened (before anything was read from it), on the
// thread that owns its session. Answers the window in effect from now on: kNarrowedChannelWindow, or
// kLibsshChannelWindow when this libssh is not one whose channel record is known.
uint32_t narrow_receive_window(ssh_channel ch);

}  // namespace sk
