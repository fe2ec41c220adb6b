// The blocks of a data transfer (FtpStream::read_block, write_block): on the transfer's own thread
// (on_own_thread), moved in turns that wait on the socket with poll() while the bytes keep moving; a
// socket that stands still goes back to the asynchronous wait and its idle limit. A turn ends within
// a moment of quiet or a tenth of a second, so that what was handed to the transfer's event loop
// meanwhile (a close) runs soon.
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <system_error>

#include <openssl/err.h>

#include "files/ftp/stream.hpp"
#include "lib/own_thread.hpp"

namespace sk {

namespace {

// The longest a turn waits on a quiet socket before it hands the wait back: far beyond the gaps of
// a transfer that keeps moving, far below any time limit.
constexpr int kPassPatienceMs = 10;

// A turn gives the thread back to its event loop once it has run this long, the block done or not:
// on a slow link that keeps trickling, what waits there (a close) still runs soon.
constexpr auto kPassTurn = std::chrono::milliseconds(100);

// A read's poll() wakes once this much has arrived (or the stream has ended), not at each segment:
// a thread that reads faster than the peer sends would otherwise sleep and wake every few kilobytes,
// and on a busy machine each of those costs more than the bytes it brings. The kernel wakes a reader
// below the mark when its buffer runs short; past kMarkPatienceMs what came is taken all the same
// (the last bytes of a stream whose end the peer has not sent yet, a slow link).
constexpr int kReadMark = 512 * 1024;
constexpr int kMarkPatienceMs = 2;

std::string errno_text(int err) { return std::system_category().message(err); }

}  // namespace

void FtpStream::set_read_mark(int bytes) {
  if (bytes == read_mark_) return;
  // A failure leaves the mark as it was: a poll() then wakes sooner, or ends on its patience.
  if (::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes) == 0) read_mark_ = bytes;
}

FtpStream::Pass FtpStream::pass(uint8_t* in, const uint8_t* out, size_t size) {
  Pass p;
  const int fd = socket_.native_handle();
  if (!socket_.is_open()) {
    // Closed between two blocks (a close that ran on the transfer's own thread): the TLS layer still
    // names the old descriptor, which may belong to another connection by now.
    p.error = NetError{false, asio::error_code(asio::error::operation_aborted).message()};
    return p;
  }
  const SteadyTime began = std::chrono::steady_clock::now();
  bool fresh = false;  // bytes moved since the last look at the clock
  bool below_mark = false;  // a wait for the mark ended on its patience, and nothing has moved since
  while (p.moved < size) {
    const size_t want = size - p.moved;
    bool wait_write = out != nullptr;
    if (ssl_) {
      ERR_clear_error();
      errno = 0;
      size_t n = 0;
      int rc = in ? SSL_read_ex(ssl_, in + p.moved, want, &n) : SSL_write_ex(ssl_, out + p.moved, want, &n);
      if (rc == 1) {
        p.moved += n;
        fresh = true;
        continue;
      }
      int e = SSL_get_error(ssl_, rc);
      if (in && e == SSL_ERROR_ZERO_RETURN) {
        ERR_clear_error();
        p.ended = true;
        break;
      }
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
        p.error = ssl_failure(e);
        break;
      }
      wait_write = e == SSL_ERROR_WANT_WRITE;
    } else {
      ssize_t n = in ? ::recv(fd, in + p.moved, want, 0) : ::send(fd, out + p.moved, want, MSG_NOSIGNAL);
      if (n > 0) {
        p.moved += size_t(n);
        fresh = true;
        continue;
      }
      if (n == 0 && in) {
        p.ended = true;
        break;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        p.error = NetError{false, errno_text(errno)};
        break;
      }
    }
    const SteadyTime now = std::chrono::steady_clock::now();
    if (fresh) {
      p.last_moved = now;
      below_mark = false;
    }
    fresh = false;
    if (now - began >= kPassTurn) break;
    // A read waits for the mark a short while; what came below it is then taken, and only a socket
    // that brings nothing at all for the usual patience is quiet.
    const bool for_mark = in && !wait_write && !below_mark;
    set_read_mark(for_mark ? kReadMark : 1);
    pollfd ready{fd, short(wait_write ? POLLOUT : POLLIN), 0};
    int r = ::poll(&ready, 1, for_mark ? kMarkPatienceMs : kPassPatienceMs);
    if (r < 0 && errno != EINTR) {
      p.error = NetError{false, errno_text(errno)};
      break;
    }
    if (r == 0) {
      if (for_mark) {
        below_mark = true;
        continue;
      }
      p.quiet = true;
      p.want_write = wait_write;
      break;
    }
  }
  if (fresh) p.last_moved = std::chrono::steady_clock::now();
  return p;
}

Task<NetResult<size_t>> FtpStream::run_block(uint8_t* in, const uint8_t* out, size_t size) {
  using asio::ip::tcp;
  size_t total = 0;
  SteadyTime last = std::chrono::steady_clock::now();  // the idle limit counts from the start
  for (;;) {
    uint8_t* to = in ? in + total : nullptr;
    const uint8_t* from = out ? out + total : nullptr;
    const size_t left = size - total;
    Pass p = pass(to, from, left);
    // What was handed to the loop meanwhile runs now (a close among it: the next turn then fails).
    auto ex = co_await asio::this_coro::executor;
    co_await asio::post(ex, asio::use_awaitable);
    total += p.moved;
    if (p.moved > 0) last = p.last_moved;
    if (p.error) co_return tl::unexpected(std::move(*p.error));
    if (p.ended || total == size) co_return total;
    if (!p.quiet) continue;  // a turn's share of bytes moved: the next turn goes on
    // Quiet: the wait is the event loop's, bounded by the idle limit as every other wait of the stream.
    idle_since(last);
    auto w = co_await wait_ready(p.want_write ? tcp::socket::wait_write : tcp::socket::wait_read, SteadyTime::max());
    if (!w) co_return tl::unexpected(w.error());
  }
}

Task<NetResult<size_t>> FtpStream::read_block(std::span<uint8_t> buf) {
  if (!may_block_here()) {
    size_t got = 0;
    while (got < buf.size()) {
      auto n = co_await read_some(buf.subspan(got));
      if (!n) co_return n;
      if (*n == 0) break;  // the end is seen again by the next read
      got += *n;
    }
    co_return got;
  }
  auto r = co_await run_block(buf.data(), nullptr, buf.size());
  co_return r;
}

Task<NetResult<void>> FtpStream::write_block(std::span<const uint8_t> data) {
  if (!may_block_here()) {
    auto w = co_await write_all(data);
    co_return w;
  }
  auto r = co_await run_block(nullptr, data.data(), data.size());
  if (!r) co_return tl::unexpected(r.error());
  co_return NetResult<void>{};
}

}  // namespace sk
