// Transfer progress on the interface's channel, and the one copy loop of every transfer (uploads
// and downloads, SFTP and FTP alike).
#pragma once

#include <atomic>
#include <chrono>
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

// Copies `source` to its end into `dest` in chunks of at most 131,072 bytes, then flushes `dest`.
// Progress: {0, total} first, then after a chunk when 200 ms have passed since the previous message,
// and {done, max(total, done)} after the flush. The first failed read, write or flush ends the copy
// with its error and no last message. Neither stream is closed.
//   Source: Task<Result<size_t>> read(std::span<uint8_t>)   (0 at the end)
//   Dest:   Task<Status> write(std::span<const uint8_t>)     (all bytes)  and  Task<Status> flush()
template <class Source, class Dest>
Task<Result<uint64_t>> copy_with_progress(Source& source, Dest& dest, uint64_t total, PageChannel& progress) {
  std::vector<uint8_t> buffer(kTransferChunk, 0);
  uint64_t done = 0;
  ProgressClock clock = progress_clock().load();
  auto last = clock();
  send_progress(progress, 0, total);
  for (;;) {
    auto n = co_await source.read(std::span<uint8_t>(buffer));
    if (!n) co_return fail(n.error());
    if (*n == 0) break;
    auto w = co_await dest.write(std::span<const uint8_t>(buffer.data(), *n));
    if (!w) co_return fail(w.error());
    done += *n;
    auto now = clock();
    if (now - last >= kProgressInterval) {
      send_progress(progress, done, total);
      last = now;
    }
  }
  auto f = co_await dest.flush();
  if (!f) co_return fail(f.error());
  send_progress(progress, done, std::max(total, done));
  co_return done;
}

}  // namespace sk
