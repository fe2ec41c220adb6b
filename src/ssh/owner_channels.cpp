// The owner thread's channel table: libssh's channel callbacks, handing data to the sinks (with the
// refusal and resume of SshChannelSink::on_data), and the end of each channel.
#include "ssh/owner_thread.hpp"

#include <poll.h>

#include <algorithm>

namespace sk {

namespace {

constexpr size_t kReadChunk = 64 * 1024;

int data_callback(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* userdata) {
  auto* st = static_cast<SshChannelState*>(userdata);
  if (st->closed || !st->sink) return int(len);
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (st->refused || !st->held.empty()) {
    // A shifted window keeps what the sink refuses inside its shift, out of libssh (one stream at a
    // time; the other waits with libssh, which counts it).
    if (!st->shift || (!st->held.empty() && st->held_stderr != (is_stderr != 0))) return 0;
    st->held.insert(st->held.end(), bytes, bytes + len);
    st->held_stderr = is_stderr != 0;
    SshOwnerThread::set_shift(*st);
    return int(len);
  }
  size_t taken = std::min<size_t>(st->sink->on_data(bytes, len, is_stderr != 0), len);
  if (taken < len) {
    st->refused = true;
    if (st->shift) {
      st->held.assign(bytes + taken, bytes + len);
      st->held_stderr = is_stderr != 0;
      taken = len;
    }
    st->owner->watch_writable(*st);
  }
  // libssh decides whether to widen the window right after this callback.
  SshOwnerThread::set_shift(*st);
  return int(taken);
}
void eof_callback(ssh_session, ssh_channel, void* userdata) {
  SshOwnerThread::deliver_eof_if_drained(*static_cast<SshChannelState*>(userdata));
}
void close_callback(ssh_session, ssh_channel, void* userdata) { static_cast<SshChannelState*>(userdata)->remote_closed = true; }
void exit_status_callback(ssh_session, ssh_channel, int status, void* userdata) {
  auto* st = static_cast<SshChannelState*>(userdata);
  if (!st->closed && st->sink) st->sink->on_exit_status(uint32_t(status));
}

// One read of what libssh buffers of the channel. A shifted window's channel is read with a zero
// wait rather than the non-blocking read, which returns before libssh looks at the window when
// nothing is buffered: with its page drawn down and the server waiting, such a read is what widens it.
int read_some(SshChannelState& st, std::vector<uint8_t>& buf, int is_stderr) {
  if (st.shift && ssh_channel_is_open(st.ch) && !ssh_channel_is_eof(st.ch))
    return ssh_channel_read_timeout(st.ch, buf.data(), uint32_t(buf.size()), is_stderr, 0);
  return ssh_channel_read_nonblocking(st.ch, buf.data(), uint32_t(buf.size()), is_stderr);
}

}  // namespace

void hold_buffered_data(std::vector<uint8_t>& held, std::vector<uint8_t>& buf, size_t window,
                        const std::function<int(uint8_t* into, uint32_t most)>& read) {
  while (held.size() < window) {
    const size_t most = std::min(buf.size(), window - held.size());
    int n = read(buf.data(), uint32_t(most));
    if (n <= 0) return;
    held.insert(held.end(), buf.begin(), buf.begin() + std::min(size_t(n), most));
  }
}

uint64_t SshOwnerThread::add_channel(ssh_channel ch, std::shared_ptr<SshChannelSink> sink,
                                    std::optional<WindowShift> shift) {
  role_.assert_here();
  auto st = std::make_unique<SshChannelState>();
  st->window = shift ? kNarrowedChannelWindow : kLibsshChannelWindow;
  st->shift = shift;
  st->owner = this;
  st->id = next_channel_++;
  st->ch = ch;
  st->sink = std::move(sink);
  st->callbacks.userdata = st.get();
  st->callbacks.channel_data_function = data_callback;
  st->callbacks.channel_eof_function = eof_callback;
  st->callbacks.channel_close_function = close_callback;
  st->callbacks.channel_exit_status_function = exit_status_callback;
  ssh_callbacks_init(&st->callbacks);
  ssh_set_channel_callbacks(ch, &st->callbacks);
  uint64_t id = st->id;
  channels_.emplace(id, std::move(st));
  return id;
}

SshChannelState* SshOwnerThread::channel(uint64_t id) {
  role_.assert_here();
  auto it = channels_.find(id);
  return it == channels_.end() ? nullptr : it->second.get();
}

void SshOwnerThread::drop_channel_handle(uint64_t id) {
  auto* st = channel(id);
  if (!st) return;
  st->handle_dropped = true;
  if (!st->closed && ssh_channel_is_open(st->ch)) ssh_channel_close(st->ch);
}

void SshOwnerThread::deliver_eof_if_drained(SshChannelState& st) {
  if (st.eof_delivered || st.closed || !st.sink || st.refused || !st.held.empty()) return;
  // True only once the server's EOF came and libssh's buffers of the channel are empty.
  if (!st.ch || !ssh_channel_is_eof(st.ch)) return;
  st.eof_delivered = true;
  st.sink->on_eof();
}

// Offers what the sink refused earlier, then what libssh still buffers, until the sink refuses again
// (the rest of what libssh buffers is then held here).
void SshOwnerThread::deliver_held(SshChannelState& st) {
  role_.assert_here();
  st.refused = false;
  if (!st.held.empty()) {
    size_t taken = st.sink ? std::min(st.sink->on_data(st.held.data(), st.held.size(), st.held_stderr), st.held.size())
                           : st.held.size();
    st.held.erase(st.held.begin(), st.held.begin() + long(taken));
    if (!st.held.empty()) {
      set_shift(st);
      watch_writable(st);
      return;
    }
  }
  set_shift(st);
  std::vector<uint8_t>& buf = read_buffer_;
  buf.resize(kReadChunk);
  for (int is_stderr = 0; is_stderr < 2; ++is_stderr) {
    for (;;) {
      if (!st.held.empty() || st.closed) return;
      int n = read_some(st, buf, is_stderr);
      if (n <= 0) break;
      size_t taken = st.sink ? std::min(st.sink->on_data(buf.data(), size_t(n), is_stderr != 0), size_t(n)) : size_t(n);
      if (taken < size_t(n)) {
        st.held.assign(buf.begin() + long(taken), buf.begin() + n);
        st.held_stderr = is_stderr != 0;
        hold_buffered_data(st.held, buf, st.window, [&](uint8_t* into, uint32_t most) {
          return ssh_channel_read_nonblocking(st.ch, into, most, is_stderr);
        });
        set_shift(st);
        watch_writable(st);
        return;
      }
      set_shift(st);
    }
  }
  // An EOF that came while the sink refused, or before the channel was registered (with the open
  // confirmation), follows the bytes it came after.
  deliver_eof_if_drained(st);
}

void SshOwnerThread::set_shift(SshChannelState& st) {
  if (!st.shift || !st.sink) return;
  const auto undealt = st.sink->undealt();
  const uint64_t bytes = (undealt ? undealt->bytes : 0) + st.held.size();
  st.shift->set(WindowShift::following(bytes, undealt ? undealt->refill : kNarrowedWidensBelow));
}

void SshOwnerThread::follow_reader(SshChannelState& st) {
  role_.assert_here();
  if (!st.shift || st.closed || !st.ch) return;
  set_shift(st);
  // A sink that refused is offered more once it asks (resume()); else a read lets libssh widen.
  if (!st.refused && st.held.empty() && st.shift->widens_at_next_read()) deliver_held(st);
}

void SshOwnerThread::watch_writable(SshChannelState& st) {
  role_.assert_here();
  if (st.watched_fd >= 0 || st.closed || !st.sink || !event_) return;
  int fd = st.sink->writable_fd();
  if (fd < 0) return;
  if (ssh_event_add_fd(event_, fd, POLLOUT, writable_callback, &st) != SSH_OK)
    fatal("a descriptor could not be added to the SSH event poller");
  st.watched_fd = fd;
}

void SshOwnerThread::unwatch_writable(SshChannelState& st) {
  if (st.watched_fd < 0) return;
  ssh_event_remove_fd(event_, st.watched_fd);
  st.watched_fd = -1;
}

int SshOwnerThread::writable_callback(int, int, void* userdata) {
  auto* st = static_cast<SshChannelState*>(userdata);
  st->owner->writable_.push_back(st->id);
  return 0;
}

void SshOwnerThread::serve_writable() {
  if (writable_.empty()) return;
  // Offering bytes can run the poller again (libssh reads while a channel is read), which may note
  // more channels: serve the ones noted so far.
  std::vector<uint64_t> ready;
  ready.swap(writable_);
  for (uint64_t id : ready) {
    SshChannelState* st = channel(id);
    if (!st || st->watched_fd < 0) continue;
    unwatch_writable(*st);
    if (!st->closed && st->ch) deliver_held(*st);
  }
}

void SshOwnerThread::pause_channels() {
  for (auto& [id, st] : channels_)
    if (!st->closed && st->sink) st->sink->on_read_pause();
}

void SshOwnerThread::sweep_channels(bool connection_gone) {
  for (auto it = channels_.begin(); it != channels_.end();) {
    SshChannelState& st = *it->second;
    if (!st.closed) {
      bool gone = connection_gone || (st.remote_closed && !st.refused && st.held.empty()) ||
                  (st.ch && ssh_channel_is_closed(st.ch) && !st.refused && st.held.empty());
      if (gone) {
        st.closed = true;
        // The sink may close its descriptor once it hears of the end.
        unwatch_writable(st);
        if (st.sink) {
          auto sink = std::move(st.sink);
          if (connection_gone && end_reason_) sink->on_connection_lost(*end_reason_);
          sink->on_closed();
        }
      }
    }
    if (st.closed && (st.handle_dropped || connection_gone)) {
      if (st.ch) {
        ssh_remove_channel_callbacks(st.ch, &st.callbacks);
        ssh_channel_free(st.ch);
        st.ch = nullptr;
      }
      if (st.handle_dropped) {
        it = channels_.erase(it);
        continue;
      }
    }
    ++it;
  }
}

}  // namespace sk
