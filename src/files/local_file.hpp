// Local files of transfers, read and written on the runtime's blocking pool, or in place on a
// transfer's own thread (on_own_thread, which may block): no pool thread is then woken per chunk, and
// the chunk stays on one core between the file and the socket. Both hand whole buffers over to the copy loop (progress.hpp)
// instead of copying them. On the pool the writer writes behind: write_from() takes a chunk and
// returns; flush() waits until every byte is in the file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <asio/experimental/concurrent_channel.hpp>

#include "lib/error.hpp"
#include "lib/name_claims.hpp"
#include "lib/runtime.hpp"

namespace sk {

// Reads ahead: while the caller sends one chunk, the next is read on the pool.
class LocalFileReader {
 public:
  // Opens an existing regular file for reading without waiting on it (links followed); anything else
  // is refused ("não é um arquivo comum"; a folder with the system's text). `size` is its size when
  // opened, and the reader hands out no more than that. A file whose size reads 0 (files of /proc and
  // /sys) is read whole at the open, up to limits::kUnsizedUploadBytes, and `size` is what it held.
  static Task<Result<std::unique_ptr<LocalFileReader>>> open(std::string path);
  uint64_t size() const { return size_; }
  // Up to `max` bytes at the front of `buf`, which is swapped for the buffer they were read into; 0 at
  // the end. The next chunk is read meanwhile into the buffer given.
  Task<Result<size_t>> read_into(std::vector<uint8_t>& buf, size_t max);

 private:
  struct Ahead;  // the descriptor and the chunk being read, shared with the read in flight
  using Done = asio::experimental::concurrent_channel<void(asio::error_code, ssize_t, int)>;
  LocalFileReader(int fd, uint64_t size);
  void start_read(size_t n);
  std::shared_ptr<Ahead> ahead_;
  std::shared_ptr<Done> done_;
  uint64_t size_;
  uint64_t left_;
  bool in_flight_ = false;
  std::string held_;  // the bytes of a file read whole at the open (nothing is read from `ahead_` then)
};

class LocalFileWriter {
 public:
  // Creates the file anew, as the side file that will replace `replaces` (create_side_file in
  // lib/files.hpp): a link found at the name is refused, anything else there is replaced; the mode is
  // that of the file it replaces, or 0666 less the umask.
  static Task<Result<std::unique_ptr<LocalFileWriter>>> create(std::string path, std::string replaces);
  // The writer must be settled (flush() or settle()) before it is dropped.
  ~LocalFileWriter();
  // Takes the first `n` bytes of `buf` for writing and gives back in `buf` the buffer of the write
  // before, which has ended (its failure is reported here).
  Task<Status> write_from(std::vector<uint8_t>& buf, size_t n);
  Task<Status> flush();
  // Waits for a write in flight without reporting it (failure paths).
  Task<void> settle();
  // Data and metadata to storage.
  Task<Status> sync();

 private:
  using Done = asio::experimental::concurrent_channel<void(asio::error_code, int)>;
  explicit LocalFileWriter(int fd);
  Task<int> wait_in_flight();
  int fd_;
  std::vector<uint8_t> pending_;  // the buffer of the write in flight
  bool in_flight_ = false;
  std::shared_ptr<Done> done_;
};

// The download to `local` holds its target and its side file (side_file) for itself until the claim
// goes: no other download of this process writes either name meanwhile, whichever path names them
// (a name is its folder, as the system knows it, and the name in it). Fails with
// kDownloadTargetBusyText when another download holds one of them; nothing is touched then.
inline constexpr const char* kDownloadTargetBusyText = "outro download ainda está gravando este arquivo";
Task<Result<NameClaims::Claim>> claim_download_target(std::string local, std::string side);

// File operations on the blocking pool; errors as Io. The rename is move_side_file_into_place (the
// folder flushed after it).
Task<Status> rename_file(std::string from, std::string to);
Task<void> remove_file_quietly(std::string path);

}  // namespace sk
