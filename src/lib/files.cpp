#include "lib/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>

#include <openssl/sha.h>

#include "lib/base64.hpp"
#include "lib/secret_string.hpp"

namespace sk {

namespace {
std::mutex g_dir_mutex;
std::filesystem::path g_private_dir;

std::mutex g_locks_mutex;
std::map<std::string, std::weak_ptr<std::mutex>> g_locks;

std::shared_ptr<std::mutex> lock_for(const std::string& key) {
  std::lock_guard lk(g_locks_mutex);
  auto& w = g_locks[key];
  auto m = w.lock();
  if (!m) {
    m = std::make_shared<std::mutex>();
    w = m;
  }
  // Drop entries nobody holds any more.
  for (auto it = g_locks.begin(); it != g_locks.end();) {
    if (it->second.expired() && it->first != key) it = g_locks.erase(it); else ++it;
  }
  return m;
}

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

bool inside_private_dir(const std::filesystem::path& p) {
  std::lock_guard lk(g_dir_mutex);
  if (g_private_dir.empty()) return false;
  auto parent = p.parent_path().lexically_normal();
  auto dir = g_private_dir.lexically_normal();
  auto rel = parent.lexically_relative(dir);
  return !rel.empty() && *rel.begin() != "..";
}
}  // namespace

void set_private_dir(const std::filesystem::path& dir) {
  std::lock_guard lk(g_dir_mutex);
  g_private_dir = dir;
}

tl::expected<int, std::error_code> create_side_file(const std::filesystem::path& side, const std::filesystem::path& target,
                                                    bool private_file) {
  // Files of the data directory (and files written private) are 0600; elsewhere a replaced file
  // keeps its mode and a new one gets the usual mode under the umask. The mode is the file's own,
  // never that of what a link at the name leads to (the link itself is replaced like a new name),
  // and never a set-id bit: the new content is not the program the bit was given to.
  private_file = private_file || inside_private_dir(target);
  mode_t mode = private_file ? 0600 : 0666;
  bool set_mode = private_file;
  struct stat st {};
  if (!private_file && ::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    mode = st.st_mode & 07777 & ~mode_t(S_ISUID | S_ISGID);
    set_mode = true;
  }
  // A new file only: nothing found at the name is ever written into.
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(side.c_str(), flags, mode);
  if (fd < 0 && errno == EEXIST) {
    struct stat there {};
    if (::lstat(side.c_str(), &there) == 0 && S_ISLNK(there.st_mode))
      return tl::unexpected(std::error_code(ELOOP, std::generic_category()));
    // An earlier side file, or whatever else was left there: the name goes, not what it names (a
    // folder stays, with the system's error).
    if (::unlink(side.c_str()) != 0) return tl::unexpected(last_error());
    fd = ::open(side.c_str(), flags, mode);
  }
  if (fd < 0) return tl::unexpected(last_error());
  if (set_mode) (void)::fchmod(fd, mode);
  return fd;
}

tl::expected<void, std::error_code> move_side_file_into_place(const std::filesystem::path& side,
                                                              const std::filesystem::path& target) {
  if (::rename(side.c_str(), target.c_str()) != 0) return tl::unexpected(last_error());
  // The new name is in the folder's entries: flushed with it, it outlasts a power cut.
  auto dir = target.parent_path();
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

static tl::expected<void, std::error_code> write_atomic(const std::filesystem::path& path, std::span<const uint8_t> bytes,
                                                        bool force_private) {
  auto serial = lock_for(path.lexically_normal().string());
  std::lock_guard hold(*serial);

  std::string tmp = path.string() + ".tmp";
  auto created = create_side_file(tmp, path, force_private);
  if (!created) return tl::unexpected(created.error());
  const int fd = *created;
  // A write that failed takes its partial file with it: on a full disk that room is what the next
  // save of another file needs.
  auto give_up = [&tmp](std::error_code ec, int open_fd) {
    if (open_fd >= 0) ::close(open_fd);
    (void)::unlink(tmp.c_str());
    return tl::unexpected(ec);
  };

  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return give_up(last_error(), fd);
    }
    if (n == 0) return give_up(std::make_error_code(std::errc::io_error), fd);
    done += size_t(n);
  }
  if (::fsync(fd) != 0) return give_up(last_error(), fd);
  if (::close(fd) != 0) return give_up(last_error(), -1);
  auto placed = move_side_file_into_place(tmp, path);
  if (!placed) return give_up(placed.error(), -1);
  return {};
}

tl::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
  return write_atomic(path, bytes, false);
}

tl::expected<void, std::error_code> write_file_atomic_private(const std::filesystem::path& path,
                                                              std::span<const uint8_t> bytes) {
  return write_atomic(path, bytes, true);
}

namespace {
// The link made at `tmp` for `current`, renamed over `backup`; false (nothing left at `tmp`) when it
// cannot be made or is not the regular file `seen` describes.
bool backup_by_link(const std::filesystem::path& current, const struct stat& seen, const std::string& tmp,
                    const std::filesystem::path& backup) {
  bool linked = ::link(current.c_str(), tmp.c_str()) == 0;
  // A name left by an earlier backup, or planted: the name itself goes, not what it may point to.
  if (!linked && errno == EEXIST && ::unlink(tmp.c_str()) == 0) linked = ::link(current.c_str(), tmp.c_str()) == 0;
  if (!linked) return false;
  // The name must hold the file that was looked at, not a link swapped in at `current` meanwhile.
  int fd = ::open(tmp.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat st {};
  bool same = fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == seen.st_dev &&
              st.st_ino == seen.st_ino;
  if (same && (st.st_mode & 07777) != 0600 && inside_private_dir(backup)) same = ::fchmod(fd, 0600) == 0;
  if (fd >= 0) ::close(fd);
  if (same && ::rename(tmp.c_str(), backup.c_str()) == 0) return true;
  (void)::unlink(tmp.c_str());
  return false;
}
}  // namespace

tl::expected<void, std::error_code> backup_file(const std::filesystem::path& current, const std::filesystem::path& backup,
                                                uint64_t max_bytes) {
  {
    auto serial = lock_for(backup.lexically_normal().string());
    std::lock_guard hold(*serial);
    struct stat seen {};
    if (::lstat(current.c_str(), &seen) == 0 && S_ISREG(seen.st_mode)) {
      // Already the same file (a save whose write failed left them so): nothing to do. A rename
      // between two names of one file would do nothing and leave the temporary name behind.
      struct stat old {};
      if (::lstat(backup.c_str(), &old) == 0 && old.st_dev == seen.st_dev && old.st_ino == seen.st_ino) return {};
      if (backup_by_link(current, seen, backup.string() + ".tmp", backup)) return {};
    }
  }
  auto bytes = read_file(current, max_bytes);
  if (!bytes) return tl::unexpected(bytes.error());
  return write_file_atomic(backup, *bytes);
}

namespace {
class FileRefusalCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "file"; }
  std::string message(int c) const override {
    switch (FileRefusal(c)) {
      case FileRefusal::NotRegular: return "não é um arquivo comum";
      case FileRefusal::TooBig: return "arquivo grande demais para o seu tipo";
    }
    return "arquivo recusado";
  }
};
}  // namespace

const std::error_category& file_refusal_category() {
  static FileRefusalCategory c;
  return c;
}
std::error_code make_error_code(FileRefusal r) { return {int(r), file_refusal_category()}; }

tl::expected<std::string, std::error_code> read_file(const std::filesystem::path& path, uint64_t max_bytes) {
  // O_NONBLOCK: opening a FIFO does not wait for a writer (a regular file reads as usual).
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return tl::unexpected(last_error());
  auto refuse = [fd](std::error_code ec) {
    ::close(fd);
    return tl::unexpected(ec);
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return refuse(last_error());
  // A folder gives the system's own text, as reading it would.
  if (S_ISDIR(st.st_mode)) return refuse(std::error_code(EISDIR, std::generic_category()));
  if (!S_ISREG(st.st_mode)) return refuse(make_error_code(FileRefusal::NotRegular));
  if (uint64_t(st.st_size) > max_bytes) return refuse(make_error_code(FileRefusal::TooBig));
  if ((st.st_mode & 077) != 0 && inside_private_dir(path)) (void)::fchmod(fd, 0600);
  auto out = read_to_end(fd, max_bytes, size_t(st.st_size));
  ::close(fd);
  return out;
}

tl::expected<std::string, std::error_code> read_to_end(int fd, uint64_t max_bytes, size_t size_hint) {
  // Read straight into the result, made a byte larger than the size said (room for the read that
  // finds the end): what is read may be a private key, and no buffer of the reader nor a move of the
  // result keeps a copy of it. A result that must grow is moved wiped, and a failure wipes it.
  constexpr size_t kUnsizedStep = 64 * 1024;
  std::string out;
  size_t filled = 0;
  auto fail = [&out](std::error_code ec) {
    wipe(out);
    return tl::unexpected(ec);
  };
  out.resize(size_hint ? size_hint + 1 : kUnsizedStep);
  for (;;) {
    if (filled == out.size()) {
      reserve_wiped(out, filled + kUnsizedStep);
      out.resize(out.capacity());
    }
    ssize_t n = ::read(fd, out.data() + filled, out.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_error());
    }
    if (n == 0) break;
    if (filled + size_t(n) > max_bytes) return fail(make_error_code(FileRefusal::TooBig));
    filled += size_t(n);
  }
  out.resize(filled);
  tl::expected<std::string, std::error_code> text(std::move(out));
  wipe(out);  // a text short enough to live inside the string itself is copied by the move
  return text;
}

std::string cert_fingerprint_sha256(std::span<const uint8_t> bytes) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(bytes.data(), bytes.size(), digest);
  return "SHA256:" + base64_encode(std::span<const uint8_t>(digest, sizeof digest), false);
}

}  // namespace sk
