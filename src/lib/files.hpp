// Whole-file helpers: the atomic writer and a plain reader.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include <tl/expected.hpp>

namespace sk {
enum class FileRefusal;
}
template <>
struct std::is_error_code_enum<sk::FileRefusal> : std::true_type {};

namespace sk {

// Creates `side` anew for writing: the side file that will replace `target` whole (the atomic writer's
// ".tmp", a download's ".part"). What is found at the name is never written into: a symbolic link is
// refused (ELOOP) and not followed; anything else (a side file left by an earlier failure, a second
// name of another file, a FIFO) is removed first, and a folder gives the system's error. Its mode:
// 0600 when `private_file` or when `target` lies inside `private_dir` (the data directory); else the
// mode of the regular file at `target` it replaces (the name's own file, not a link's: a link there
// counts as no file), without its set-user-id and set-group-id bits, and 0666 less the umask for a
// new one. The descriptor, or the OS error.
tl::expected<int, std::error_code> create_side_file(const std::filesystem::path& side, const std::filesystem::path& target,
                                                    bool private_file = false);

// Renames the complete (and flushed) side file over `target`, then flushes the folder, so that the new
// name outlasts a power cut. The rename's OS error; the side file stays where it was then.
tl::expected<void, std::error_code> move_side_file_into_place(const std::filesystem::path& side,
                                                              const std::filesystem::path& target);

// Replaces the file's content so a reader never sees a half-written file: writes path + ".tmp"
// (create_side_file, which gives its mode), flushes it, renames it over the target and flushes the
// folder (move_side_file_into_place). Two writes of the same target are serialised here. Returns the
// OS error of the first step that failed; when a write, the flush or the rename failed, the temporary
// file is removed (its room is what the next write needs on a full disk).
tl::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& path, std::span<const uint8_t> bytes);
inline tl::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& path, std::string_view text) {
  return write_file_atomic(path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}
// The same, for files that hold secrets or trust decisions: the file is always 0600, also when it
// replaces a file with a wider mode.
tl::expected<void, std::error_code> write_file_atomic_private(const std::filesystem::path& path, std::span<const uint8_t> bytes);
inline tl::expected<void, std::error_code> write_file_atomic_private(const std::filesystem::path& path, std::string_view text) {
  return write_file_atomic_private(path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}
// Makes `backup` hold the bytes `current` holds now, without copying them where it can: a hard link
// of `current` made at backup + ".tmp" and renamed over `backup`. A link planted at either name is
// replaced, never followed; inside the private folder the file is 0600 (a link shares its mode with
// `current`). Where no hard link can be made (`current` is not a regular file, or the file system
// refuses), `current` (followed when it is a link, at most `max_bytes`) is copied with the atomic
// writer. The linked names are not flushed here: the folder's flush of the next atomic write in it
// carries them (the bytes themselves were flushed when `current` was written).
tl::expected<void, std::error_code> backup_file(const std::filesystem::path& current, const std::filesystem::path& backup,
                                                uint64_t max_bytes);

// Files written atomically below this folder are created private (0600).
void set_private_dir(const std::filesystem::path& dir);

// Why a file was not read although it could be opened (AppError::io shows the text without an OS
// error number).
enum class FileRefusal { NotRegular = 1, TooBig };
const std::error_category& file_refusal_category();
std::error_code make_error_code(FileRefusal r);

// The whole content of a regular file of at most `max_bytes` (a limit of limits.hpp for its kind).
// A FIFO or a device is refused without waiting on it (a folder with the system's EISDIR), and so is a bigger file (also one
// that grows while it is read). A file of the data directory found with a wider mode is narrowed to
// 0600.
tl::expected<std::string, std::error_code> read_file(const std::filesystem::path& path, uint64_t max_bytes);

// What an open descriptor holds from its offset to its end, at most `max_bytes` (TooBig past that);
// `size_hint` is room taken at once.
tl::expected<std::string, std::error_code> read_to_end(int fd, uint64_t max_bytes, size_t size_hint = 0);

// "SHA256:" + unpadded base64 of the SHA-256 digest of the bytes.
std::string cert_fingerprint_sha256(std::span<const uint8_t> bytes);

}  // namespace sk
