// Transfer progress on the interface's channel, and the one copy loop of every transfer (uploads
// and downloads, SFTP and FTP alike).
#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <span>
#include <vector>

#include "lib/error.hpp"
#include "lib/runtime.hpp"
#include "port/shell.hpp"

namespace sk {

struct TransferProgress {
  uint64_t done = 0;
  uint64_t total = 0;
};

inline constexpr size_t kTransferChunk = 131072;
inline constexpr auto kProgressInterval = std::chrono::milliseconds(200);

// The monotonic clock the copy loop paces its messages by (tests set a clock of their own).
using ProgressClock = std::chrono::steady_clock::time_point (*)();
std::atomic<ProgressClock>& progress_clock();

// {"done":N,"total":M} on the channel; a failed hand-over is the channel's business and ignored.
void send_progress(PageChannel& channel, uint64_t done, uint64_t total);

// A source or destination that hands whole buffers over instead of copying them (the local files):
//   read_into(buf, max): fills up to `max` bytes at the front of `buf`, which it may swap for a buffer
//     of its own (of any size) holding them;
//   write_from(buf, n): takes the first `n` bytes of `buf`, which it may swap for a buffer of its own
//     (of any size) that the caller may then fill again.
template <class S>
concept HandsBuffers = requires(S& s, std::vector<uint8_t>& buf, size_t n) {
  { s.read_into(buf, n) } -> std::same_as<Task<Result<size_t>>>;
};
template <class D>
concept TakesBuffers = requires(D& d, std::vector<uint8_t>& buf, size_t n) {
  { d.write_from(buf, n) } -> std::same_as<Task<Status>>;
};

// Copies `source` to its end into `dest` in chunks of at most `chunk` bytes, then flushes `dest`.
// Progress: {0, total} first, then after a chunk when 200 ms have passed since the previous message,
// and after the flush; a message never shows more done than its total (a source longer than `total`
// shows total equal to done), but for a total of 0, which stands for an unknown size. The first failed read, write or flush ends the copy
// with its error and no last message. Neither stream is closed.
//   Source: Task<Result<size_t>> read(std::span<uint8_t>)   (0 at the end), or HandsBuffers
//   Dest:   Task<Status> write(std::span<const uint8_t>)     (all bytes), or TakesBuffers;
//           and Task<Status> flush()
template <class Source, class Dest>
Task<Result<uint64_t>> copy_with_progress(Source& source, Dest& dest, uint64_t total, PageChannel& progress,
                                          size_t chunk = kTransferChunk) {
  std::vector<uint8_t> buffer;
  uint64_t done = 0;
  ProgressClock clock = progress_clock().load();
  auto last = clock();
  send_progress(progress, 0, total);
  for (;;) {
    Result<size_t> n;
    if constexpr (HandsBuffers<Source>) {
      auto r = co_await source.read_into(buffer, chunk);
      n = std::move(r);
    } else {
      if (buffer.size() < chunk) buffer.resize(chunk);
      auto r = co_await source.read(std::span<uint8_t>(buffer.data(), chunk));
      n = std::move(r);
    }
    if (!n) co_return fail(n.error());
    if (*n == 0) break;
    Status w;
    if constexpr (TakesBuffers<Dest>) {
      auto r = co_await dest.write_from(buffer, *n);
      w = std::move(r);
    } else {
      auto r = co_await dest.write(std::span<const uint8_t>(buffer.data(), *n));
      w = std::move(r);
    }
    if (!w) co_return fail(w.error());
    done += *n;
    auto now = clock();
    if (now - last >= kProgressInterval) {
      send_progress(progress, done, total == 0 ? 0 : std::max(total, done));
      last = now;
    }
  }
  auto f = co_await dest.flush();
  if (!f) co_return fail(f.error());
  send_progress(progress, done, std::max(total, done));
  co_return done;
}

}  // namespace sk
