// The local half of every download: the bytes go to a side file (the target's path with ".part"
// appended), which replaces the target only once it is complete, synced and confirmed.
#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "files/local_file.hpp"
#include "files/progress.hpp"
#include "lib/limits.hpp"

namespace sk {

inline std::string side_file_path(const std::string& local) { return local + ".part"; }

// The most a download of a file announced with `announced` bytes may bring (limits.hpp).
inline uint64_t download_bound(uint64_t announced) {
  const uint64_t growth = std::max(announced / limits::kDownloadGrowthShare, limits::kDownloadGrowthBytes);
  return announced > UINT64_MAX - growth ? UINT64_MAX : announced + growth;
}

// A download's source that fails once it has brought more than the bound of the size its server
// announced: a server that goes on sending ends the download instead of filling the disk.
template <class Source>
struct SizeBoundSource {
  Source& source;
  uint64_t announced;
  uint64_t brought = 0;
  Task<Result<size_t>> read(std::span<uint8_t> buf) {
    auto n = co_await source.read(buf);
    if (!n) co_return fail(n.error());
    brought += *n;
    if (brought > download_bound(announced))
      co_return fail(AppError::msg(
          fmt::format("o servidor enviou muito além dos {} bytes anunciados do arquivo; o download foi interrompido",
                      announced)));
    co_return *n;
  }
};

// Writes `source` (read to its end) into the side file with progress, syncs and closes it, then
// awaits `confirm` (the protocol's word that the transfer was complete) and renames the side file
// over `local`, flushing the folder after it. Every failure before the rename removes the side file and leaves the target as it
// was; a failed rename leaves the complete side file. The result is the byte count. `chunk` is the
// copy loop's (progress.hpp). `announced`: the file's size as the server gave it, when it did; it is
// the progress's total (0 when unknown), and a source that brings far more fails (SizeBoundSource).
//   Confirm: a callable giving Task<Status>.
template <class Source, class Confirm>
Task<Result<uint64_t>> write_download(Source& source, std::string local, std::optional<uint64_t> announced,
                                      PageChannel& progress, Confirm confirm, size_t chunk = kTransferChunk) {
  const std::string side = side_file_path(local);
  auto created = co_await LocalFileWriter::create(side, local);
  if (!created) {
    co_await remove_file_quietly(side);
    co_return fail(created.error());
  }
  std::unique_ptr<LocalFileWriter> writer = std::move(*created);
  Result<uint64_t> copied;
  if (announced) {
    SizeBoundSource<Source> bounded{source, *announced};
    auto r = co_await copy_with_progress(bounded, *writer, *announced, progress, chunk);
    copied = std::move(r);
  } else {
    auto r = co_await copy_with_progress(source, *writer, 0, progress, chunk);
    copied = std::move(r);
  }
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
