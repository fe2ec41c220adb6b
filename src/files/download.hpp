// The local half of every download: the bytes go to a side file (the target's path with ".part"
// appended), which replaces the target only once it is complete, synced and confirmed.
#pragma once

#include <memory>
#include <string>

#include "files/local_file.hpp"
#include "files/progress.hpp"

namespace sk {

inline std::string side_file_path(const std::string& local) { return local + ".part"; }

// Writes `source` (read to its end) into the side file with progress, syncs and closes it, then
// awaits `confirm` (the protocol's word that the transfer was complete) and renames the side file
// over `local`. Every failure before the rename removes the side file and leaves the target as it
// was; a failed rename leaves the complete side file. The result is the byte count. `chunk` is the
// copy loop's (progress.hpp).
//   Confirm: a callable giving Task<Status>.
template <class Source, class Confirm>
Task<Result<uint64_t>> write_download(Source& source, std::string local, uint64_t total, PageChannel& progress,
                                      Confirm confirm, size_t chunk = kTransferChunk) {
  const std::string side = side_file_path(local);
  auto created = co_await LocalFileWriter::create(side);
  if (!created) {
    co_await remove_file_quietly(side);
    co_return fail(created.error());
  }
  std::unique_ptr<LocalFileWriter> writer = std::move(*created);
  auto copied = co_await copy_with_progress(source, *writer, total, progress, chunk);
  Status finished;
  if (copied) finished = co_await writer->sync();
  co_await writer->settle();
  writer.reset();
  if (!copied) finished = fail(copied.error());
  if (finished) finished = co_await confirm();
  if (!finished) {
    co_await remove_file_quietly(side);
    co_return fail(finished.error());
  }
  auto renamed = co_await rename_file(side, local);
  if (!renamed) co_return fail(renamed.error());
  co_return *copied;
}

}  // namespace sk
