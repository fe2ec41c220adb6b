// The owner thread's channel table: libssh's channel callbacks, handing data to the sinks (with the
// refusal and resume of SshChannelSink::on_data), and the end of each channel.
#include "ssh/owner_thread.hpp"

namespace sk {

namespace {

constexpr size_t kReadChunk = 64 * 1024;

int data_callback(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* userdata) {
  auto* st = static_cast<SshChannelState*>(userdata);
  if (st->closed || !st->sink) return int(len);
  if (st->refused || !st->held.empty()) return 0;
  if (st->sink->on_data(static_cast<const uint8_t*>(data), len, is_stderr != 0)) return int(len);
  st->refused = true;
  return 0;
}
void eof_callback(ssh_session, ssh_channel, void* userdata) {
  SshOwnerThread::deliver_eof_if_drained(*static_cast<SshChannelState*>(userdata));
}
void close_callback(ssh_session, ssh_channel, void* userdata) { static_cast<SshChannelState*>(userdata)->remote_closed = true; }
void exit_status_callback(ssh_session, ssh_channel, int status, void* userdata) {
  auto* st = static_cast<SshChannelState*>(userdata);
  if (!st->closed && st->sink) st->sink->on_exit_status(uint32_t(status));
}

}  // namespace

uint64_t SshOwnerThread::add_channel(ssh_channel ch, std::shared_ptr<SshChannelSink> sink) {
  role_.assert_here();
  auto st = std::make_unique<SshChannelState>();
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

// Offers what the sink refused earlier, then what libssh still buffers, until the sink refuses again.
void SshOwnerThread::deliver_held(SshChannelState& st) {
  role_.assert_here();
  st.refused = false;
  if (!st.held.empty()) {
    if (!st.sink || st.sink->on_data(st.held.data(), st.held.size(), st.held_stderr)) st.held.clear();
    else return;
  }
  std::vector<uint8_t> buf(kReadChunk);
  for (int is_stderr = 0; is_stderr < 2; ++is_stderr) {
    for (;;) {
      if (!st.held.empty() || st.closed) return;
      int n = ssh_channel_read_nonblocking(st.ch, buf.data(), uint32_t(buf.size()), is_stderr);
      if (n <= 0) break;
      if (st.sink && !st.sink->on_data(buf.data(), size_t(n), is_stderr != 0)) {
        st.held.assign(buf.begin(), buf.begin() + n);
        st.held_stderr = is_stderr != 0;
        return;
      }
    }
  }
  // An EOF that came while the sink refused, or before the channel was registered (with the open
  // confirmation), follows the bytes it came after.
  deliver_eof_if_drained(st);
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
