/*
 * Passes channel data to a client socket with non-blocking sends, the return value telling the
 * caller how much was taken. Before start() nothing is taken; after a cancel or a failed send
 * everything is taken and dropped. The end of data and start() may come in either order, and the
 * later one shuts the sending side.
 */
#include "tunnel/client_sink.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace sk {

Result<std::shared_ptr<ClientSink>> ClientSink::make(int fd) {
  int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return fail(AppError::io_errno(errno));
  return std::shared_ptr<ClientSink>(new ClientSink(own));
}

ClientSink::~ClientSink() { ::close(fd_); }

void ClientSink::start(SshChannel& channel) {
  bool end_now;
  {
    // The lock is shared with end_sending(), so an end arriving at this moment is seen either here
    // or there.
    std::lock_guard lk(mutex_);
    started_.store(true);
    end_now = end_seen_;
  }
  // The end came while waiting: nothing can follow it.
  if (end_now) end_sending();
  else channel.resume();
}

void ClientSink::cancel() {
  dropping_.store(true);
  report(Status{});
}

Task<Status> ClientSink::finished() {
  auto v = co_await done_->pop();
  co_return v ? std::move(*v) : Status{};
}

size_t ClientSink::on_data(const uint8_t* data, size_t len, bool) {
  if (dropping_.load()) return len;
  if (!started_.load()) return 0;
  size_t sent = 0;
  while (sent < len) {
    ssize_t n = ::send(fd_, data + sent, len - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += size_t(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;  // the rest waits for the socket to take more
    } else {
      int e = n < 0 ? errno : EPIPE;
      dropping_.store(true);
      report(fail(AppError::io_errno(e)));
      // Claims the whole piece, so that nothing is kept for a failed socket.
      return len;
    }
  }
  return sent;
}

int ClientSink::writable_fd() const { return started_.load() && !dropping_.load() ? fd_ : -1; }

void ClientSink::end_sending() {
  {
    std::lock_guard lk(mutex_);
    end_seen_ = true;
    if (!started_.load() || ended_) return;
    ended_ = true;
  }
  if (!dropping_.load()) ::shutdown(fd_, SHUT_WR);
  report(Status{});
}

void ClientSink::report(Status s) {
  // The first report wins: a cancel after an error doesn't replace it.
  if (!reported_.exchange(true)) done_->push(std::move(s));
}

}  // namespace sk
