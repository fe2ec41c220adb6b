#include "files/local_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <asio/experimental/as_tuple.hpp>

#include <fmt/format.h>

#include "lib/files.hpp"
#include "lib/limits.hpp"
#include "lib/own_thread.hpp"

namespace sk {

namespace {

struct Opened {
  int fd = -1;
  int err = 0;
  uint64_t size = 0;
  std::string held;         // an unsized file's bytes, read at the open
  bool too_long = false;    // an unsized file past its bound
};

int write_fully(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += w;
    n -= size_t(w);
  }
  return 0;
}

}  // namespace

Task<Result<std::unique_ptr<LocalFileReader>>> LocalFileReader::open(std::string path) {
  auto job = [path] {
    Opened o;
    // O_NONBLOCK: a FIFO is not waited on for a writer; a regular file reads as usual.
    o.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (o.fd < 0) {
      o.err = errno;
      return o;
    }
    struct stat st{};
    if (::fstat(o.fd, &st) != 0) o.err = errno;
    else if (S_ISDIR(st.st_mode)) o.err = EISDIR;
    else if (!S_ISREG(st.st_mode)) o.err = -1;  // a device, a FIFO, a socket: no end to count on
    if (o.err != 0) {
      ::close(o.fd);
      o.fd = -1;
      return o;
    }
    o.size = uint64_t(st.st_size);
    if (o.size == 0) {
      // Files of /proc and /sys say 0 and still hold bytes: what it holds is read now, to its end.
      auto bytes = read_to_end(o.fd, limits::kUnsizedUploadBytes);
      if (!bytes) {
        if (bytes.error() == make_error_code(FileRefusal::TooBig)) o.too_long = true;
        else o.err = bytes.error().value();
        ::close(o.fd);
        o.fd = -1;
        return o;
      }
      o.held = std::move(*bytes);
      o.size = o.held.size();
    }
    return o;
  };
  auto o = co_await run_blocking_on(Runtime::get().transfers(), job);
  if (o.err == -1) co_return fail(AppError::io(make_error_code(FileRefusal::NotRegular)));
  if (o.too_long)
    co_return fail(AppError::io(
        fmt::format("o arquivo não informa o seu tamanho e passa de {} MiB", limits::kUnsizedUploadBytes >> 20)));
  if (o.fd < 0) co_return fail(AppError::io_errno(o.err));
  auto reader = std::unique_ptr<LocalFileReader>(new LocalFileReader(o.fd, o.size));
  reader->held_ = std::move(o.held);
  co_return reader;
}

struct LocalFileReader::Ahead {
  explicit Ahead(int f) : fd(f) {}
  ~Ahead() { ::close(fd); }
  int fd;
  std::vector<uint8_t> chunk;
};

LocalFileReader::LocalFileReader(int fd, uint64_t size)
    : ahead_(std::make_shared<Ahead>(fd)),
      done_(std::make_shared<Done>(Runtime::get().executor(), 1)),
      size_(size),
      left_(size) {}

void LocalFileReader::start_read(size_t n) {
  in_flight_ = true;
  auto ahead = ahead_;
  auto done = done_;
  ahead->chunk.resize(n);
  // The read holds the descriptor and its chunk: a reader dropped meanwhile leaves it nothing to touch.
  asio::post(Runtime::get().transfers(), [ahead, done] {
    for (;;) {
      ssize_t got = ::read(ahead->fd, ahead->chunk.data(), ahead->chunk.size());
      if (got < 0 && errno == EINTR) continue;
      done->try_send(asio::error_code{}, got, got < 0 ? errno : 0);
      return;
    }
  });
}

Task<Result<size_t>> LocalFileReader::read_into(std::vector<uint8_t>& buf, size_t max) {
  // The file as it was when opened: what is appended meanwhile is not sent.
  if (left_ == 0 && !in_flight_) co_return size_t(0);
  if (!held_.empty()) {
    const size_t from = size_t(size_ - left_);
    const size_t n = size_t(std::min<uint64_t>(max, left_));
    buf.assign(held_.begin() + ptrdiff_t(from), held_.begin() + ptrdiff_t(from + n));
    left_ -= n;
    co_return n;
  }
  if (!in_flight_ && may_block_here()) {
    // On a transfer's own thread the chunk is read here, on the core that sends it next: no pool
    // thread woken per chunk, no chunk handed between cores.
    buf.resize(size_t(std::min<uint64_t>(max, left_)));
    ssize_t got;
    do got = ::read(ahead_->fd, buf.data(), buf.size());
    while (got < 0 && errno == EINTR);
    if (got < 0) co_return fail(AppError::io_errno(errno));
    left_ -= std::min(uint64_t(got), left_);
    co_return size_t(got);
  }
  if (!in_flight_) start_read(size_t(std::min<uint64_t>(max, left_)));
  ssize_t n = 0;
  int err = 0;
  auto take = [&](asio::error_code ec, ssize_t got, int e) {
    n = ec ? -1 : got;
    err = ec ? EIO : e;
  };
  if (!done_->try_receive(take)) {
    auto [ec, got, e] = co_await done_->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    take(ec, got, e);
  }
  in_flight_ = false;
  if (n < 0) co_return fail(AppError::io_errno(err));
  size_t got = std::min({size_t(n), ahead_->chunk.size(), size_t(left_)});
  buf.swap(ahead_->chunk);
  left_ -= got;
  if (got > 0 && left_ > 0) start_read(size_t(std::min<uint64_t>(max, left_)));
  co_return got;
}

LocalFileWriter::LocalFileWriter(int fd) : fd_(fd), done_(std::make_shared<Done>(Runtime::get().executor(), 1)) {}

Task<Result<std::unique_ptr<LocalFileWriter>>> LocalFileWriter::create(std::string path, std::string replaces) {
  auto job = [path, replaces] {
    Opened o;
    auto created = create_side_file(path, replaces);
    if (created) o.fd = *created;
    else o.err = created.error().value();
    return o;
  };
  auto o = co_await run_blocking_on(Runtime::get().transfers(), job);
  if (o.fd < 0) co_return fail(AppError::io_errno(o.err));
  co_return std::unique_ptr<LocalFileWriter>(new LocalFileWriter(o.fd));
}

LocalFileWriter::~LocalFileWriter() {
  if (in_flight_) fatal("a local file was dropped with a write in flight");
  ::close(fd_);
}

Task<int> LocalFileWriter::wait_in_flight() {
  if (!in_flight_) co_return 0;
  int err = 0;
  auto take = [&err](asio::error_code ec, int e) { err = ec ? EIO : e; };
  if (!done_->try_receive(take)) {
    auto [ec, e] = co_await done_->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    take(ec, e);
  }
  in_flight_ = false;
  co_return err;
}

Task<Status> LocalFileWriter::write_from(std::vector<uint8_t>& buf, size_t n) {
  int err = co_await wait_in_flight();
  if (err) co_return fail(AppError::io_errno(err));
  if (may_block_here()) {
    // On a transfer's own thread the chunk is written here, from the core that has just received it.
    err = write_fully(fd_, buf.data(), n);
    if (err) co_return fail(AppError::io_errno(err));
    co_return Status{};
  }
  pending_.swap(buf);
  in_flight_ = true;
  int fd = fd_;
  const uint8_t* p = pending_.data();
  auto done = done_;
  asio::post(Runtime::get().transfers(), [fd, p, n, done] { done->try_send(asio::error_code{}, write_fully(fd, p, n)); });
  co_return Status{};
}

Task<Status> LocalFileWriter::flush() {
  int err = co_await wait_in_flight();
  if (err) co_return fail(AppError::io_errno(err));
  co_return Status{};
}

Task<void> LocalFileWriter::settle() { co_await wait_in_flight(); }

Task<Status> LocalFileWriter::sync() {
  int fd = fd_;
  auto job = [fd] { return ::fsync(fd) == 0 ? 0 : errno; };
  int err = co_await run_blocking_on(Runtime::get().transfers(), job);
  if (err) co_return fail(AppError::io_errno(err));
  co_return Status{};
}

namespace {

NameClaims& download_claims() {
  static NameClaims claims;
  return claims;
}

// A local name as its folder's device and inode and the name in it; a folder that cannot be looked at
// (missing: the side file's creation will fail) by its path made whole.
std::string claimed_name(const std::filesystem::path& p) {
  std::filesystem::path folder = p.parent_path();
  if (folder.empty()) folder = ".";
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0)
    return fmt::format("{}:{}/{}", uint64_t(st.st_dev), uint64_t(st.st_ino), p.filename().string());
  std::error_code ec;
  std::filesystem::path whole = std::filesystem::absolute(p, ec);
  return (ec ? p : whole).lexically_normal().string();
}

}  // namespace

Task<Result<NameClaims::Claim>> claim_download_target(std::string local, std::string side) {
  auto job = [local, side] { return download_claims().claim({claimed_name(local), claimed_name(side)}); };
  auto claim = co_await run_blocking_on(Runtime::get().transfers(), job);
  if (!claim) co_return fail(AppError::msg(kDownloadTargetBusyText));
  co_return std::move(*claim);
}

Task<Status> rename_file(std::string from, std::string to) {
  auto job = [from, to] {
    auto moved = move_side_file_into_place(from, to);
    return moved ? 0 : moved.error().value();
  };
  int err = co_await run_blocking_on(Runtime::get().transfers(), job);
  if (err) co_return fail(AppError::io_errno(err));
  co_return Status{};
}

Task<void> remove_file_quietly(std::string path) {
  auto job = [path] { ::unlink(path.c_str()); };
  co_await run_blocking_on(Runtime::get().transfers(), job);
}

}  // namespace sk
