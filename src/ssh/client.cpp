#include "ssh/client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "ssh/connection.hpp"

namespace sk {

namespace {

constexpr size_t kWriteChunk = 64 * 1024;
constexpr size_t kReadChunk = 64 * 1024;
constexpr int kKeepaliveLimit = 3;

// Accepted host-key and public-key algorithms: the library's defaults with ssh-rsa (SHA-1) added on
// purpose, for servers that know nothing newer.
constexpr const char* kHostKeyAlgorithms =
    "ssh-ed25519,ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,ecdsa-sha2-nistp256,rsa-sha2-512,rsa-sha2-256,ssh-rsa";
constexpr const char* kPublicKeyAlgorithms =
    "ssh-ed25519-cert-v01@openssh.com,ecdsa-sha2-nistp521-cert-v01@openssh.com,"
    "ecdsa-sha2-nistp384-cert-v01@openssh.com,ecdsa-sha2-nistp256-cert-v01@openssh.com,"
    "rsa-sha2-512-cert-v01@openssh.com,rsa-sha2-256-cert-v01@openssh.com,ssh-rsa-cert-v01@openssh.com,"
    "ssh-ed25519,ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,ecdsa-sha2-nistp256,rsa-sha2-512,rsa-sha2-256,ssh-rsa";

int data_callback(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* userdata) {
  auto* st = static_cast<ChannelState*>(userdata);
  if (st->closed || !st->sink) return int(len);
  if (st->refused || !st->held.empty()) return 0;
  if (st->sink->on_data(static_cast<const uint8_t*>(data), len, is_stderr != 0)) return int(len);
  st->refused = true;
  return 0;
}
void eof_callback(ssh_session, ssh_channel, void* userdata) {
  auto* st = static_cast<ChannelState*>(userdata);
  if (!st->closed && st->sink) st->sink->on_eof();
}
void close_callback(ssh_session, ssh_channel, void* userdata) { static_cast<ChannelState*>(userdata)->remote_closed = true; }
void exit_status_callback(ssh_session, ssh_channel, int status, void* userdata) {
  auto* st = static_cast<ChannelState*>(userdata);
  if (!st->closed && st->sink) st->sink->on_exit_status(uint32_t(status));
}

int wake_callback(socket_t fd, int, void*) {
  uint64_t v;
  while (::read(fd, &v, sizeof v) > 0) {
  }
  return 0;
}

struct FnStep final : SshConnection::Step {
  std::function<void(SshConnection&)> fn;
  bool run(SshConnection& c) override {
    fn(c);
    return true;
  }
  void abandon(const AppError&) override {}
};

void post_fn(SshConnection& c, uint64_t chan, std::function<void(SshConnection&)> fn) {
  auto s = std::make_unique<FnStep>();
  s->fn = std::move(fn);
  s->chan = chan;
  c.post(std::move(s));
}

Status channel_closed_error() { return fail(AppError::ssh("o canal SSH foi fechado")); }

}  // namespace

AppError connection_gone_error() { return AppError::ssh("a conexão SSH foi encerrada"); }

// ---------------------------------------------------------------------------------------------------
// SshConnection

Result<std::shared_ptr<SshConnection>> SshConnection::create(int fd, const std::string& peer, uint32_t keepalive_secs) {
  std::shared_ptr<SshConnection> c(new SshConnection());
  c->session_ = ssh_new();
  if (!c->session_) {
    ::close(fd);
    return fail(AppError::ssh("não foi possível criar a sessão SSH"));
  }
  ssh_session s = c->session_;
  int no = 0;
  socket_t sock = fd;
  bool ok = ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no) == 0 &&
            ssh_options_set(s, SSH_OPTIONS_FD, &sock) == 0 &&
            ssh_options_set(s, SSH_OPTIONS_HOST, peer.c_str()) == 0 &&
            ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null") == 0 &&
            ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") == 0 &&
            ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, kHostKeyAlgorithms) == 0 &&
            ssh_options_set(s, SSH_OPTIONS_PUBLICKEY_ACCEPTED_TYPES, kPublicKeyAlgorithms) == 0;
  if (!ok) {
    AppError e = AppError::ssh(ssh_get_error(s));
    ::close(fd);
    return fail(e);
  }
  ssh_set_blocking(s, 0);
  ssh_set_counters(s, nullptr, &c->received_);
  c->keepalive_secs_ = keepalive_secs;
  c->wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (c->wake_fd_ < 0) return fail(AppError::io_errno(errno));
  return c;
}

SshConnection::~SshConnection() {
  if (event_) {
    // The poller does not release what it holds for an added descriptor; removing it does.
    if (wake_fd_ >= 0) ssh_event_remove_fd(event_, wake_fd_);
    ssh_event_free(event_);
  }
  if (session_) ssh_free(session_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void SshConnection::start() {
  if (started_.exchange(true)) return;
  auto self = shared_from_this();
  std::thread([self] { run_guarded([&] { self->thread_main(); }); }).detach();
}

void SshConnection::post(std::unique_ptr<Step> step) {
  bool queued = inbox_.with([&](std::deque<std::unique_ptr<Step>>& q) {
    if (ended_.load()) return false;
    q.push_back(std::move(step));
    return true;
  });
  if (!queued) {
    step->abandon(connection_gone_error());
    return;
  }
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
}

void SshConnection::shutdown(bool polite) {
  post_fn(*this, 0, [polite](SshConnection& c) {
    c.stop_ = true;
    c.polite_stop_ = polite;
  });
}

AppError SshConnection::library_error() const {
  const char* e = ssh_get_error(session_);
  return AppError::ssh(e && *e ? e : "erro desconhecido");
}

void SshConnection::wake_at(SteadyTime t) {
  if (!wake_at_ || t < *wake_at_) wake_at_ = t;
}

void SshConnection::set_established() {
  if (established_) return;
  established_ = true;
  event_ = ssh_event_new();
  if (!event_ || ssh_event_add_session(event_, session_) != SSH_OK ||
      ssh_event_add_fd(event_, wake_fd_, POLLIN, wake_callback, nullptr) != SSH_OK)
    fatal("the SSH event poller could not be set up");
  seen_packets_ = received_.in_packets;
  if (keepalive_secs_ > 0) next_keepalive_ = std::chrono::steady_clock::now() + std::chrono::seconds(keepalive_secs_);
}

uint64_t SshConnection::add_channel(ssh_channel ch, std::shared_ptr<ChannelSink> sink) {
  auto st = std::make_unique<ChannelState>();
  st->conn = this;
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

ChannelState* SshConnection::channel(uint64_t id) {
  auto it = channels_.find(id);
  return it == channels_.end() ? nullptr : it->second.get();
}

void SshConnection::drop_channel_handle(uint64_t id) {
  auto* st = channel(id);
  if (!st) return;
  st->handle_dropped = true;
  if (!st->closed && ssh_channel_is_open(st->ch)) ssh_channel_close(st->ch);
}

// Offers what the sink refused earlier, then what libssh still buffers, until the sink refuses again.
void SshConnection::deliver_held(ChannelState& st) {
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
}

bool SshConnection::alive() const {
  if (!established_) return true;  // the connect step watches the session itself
  return ssh_is_connected(session_) != 0 && !(ssh_get_status(session_) & (SSH_CLOSED | SSH_CLOSED_ERROR));
}

void SshConnection::run_steps() {
  std::vector<uint64_t> busy;
  for (auto it = pending_.begin(); it != pending_.end();) {
    Step& s = **it;
    if (s.chan && std::find(busy.begin(), busy.end(), s.chan) != busy.end()) {
      ++it;
      continue;
    }
    if (s.run(*this)) {
      it = pending_.erase(it);
    } else {
      if (s.chan) busy.push_back(s.chan);
      ++it;
    }
    if (stop_) return;
  }
}

void SshConnection::sweep_channels(bool connection_gone) {
  for (auto it = channels_.begin(); it != channels_.end();) {
    ChannelState& st = *it->second;
    if (!st.closed) {
      bool gone = connection_gone || (st.remote_closed && !st.refused && st.held.empty()) ||
                  (st.ch && ssh_channel_is_closed(st.ch) && !st.refused && st.held.empty());
      if (gone) {
        st.closed = true;
        if (st.sink) {
          auto sink = std::move(st.sink);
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

void SshConnection::keepalive_turn() {
  if (!established_ || keepalive_secs_ == 0) return;
  auto now = std::chrono::steady_clock::now();
  if (now < next_keepalive_) {
    wake_at(next_keepalive_);
    return;
  }
  // Any packet from the server since the last request counts as an answer.
  if (received_.in_packets != seen_packets_) {
    missed_keepalives_ = 0;
  } else if (keepalive_outstanding_) {
    ++missed_keepalives_;
  }
  seen_packets_ = received_.in_packets;
  if (missed_keepalives_ >= kKeepaliveLimit) {
    end_reason_ = AppError::ssh("o servidor não respondeu aos keepalives");
    stop_ = true;
    return;
  }
  // In non-blocking mode libssh sends a new global request only once the previous one has been
  // answered and collected: the first call collects a finished one, the second then sends.
  ssh_send_keepalive(session_);
  ssh_send_keepalive(session_);
  keepalive_outstanding_ = true;
  next_keepalive_ = now + std::chrono::seconds(keepalive_secs_);
  wake_at(next_keepalive_);
}

void SshConnection::wait_turn() {
  int timeout = -1;
  if (wake_at_) {
    auto d = std::chrono::duration_cast<std::chrono::milliseconds>(*wake_at_ - std::chrono::steady_clock::now()).count();
    timeout = int(std::clamp<int64_t>(d + 1, 0, 60'000));
  }
  wake_at_.reset();
  if (established_) {
    ssh_event_dopoll(event_, timeout);
    return;
  }
  pollfd fds[2];
  int n = 0;
  fds[n++] = pollfd{wake_fd_, POLLIN, 0};
  socket_t sock = ssh_get_fd(session_);
  if (sock != SSH_INVALID_SOCKET) {
    short ev = POLLIN;
    if (ssh_get_poll_flags(session_) & SSH_WRITE_PENDING) ev |= POLLOUT;
    fds[n++] = pollfd{sock, ev, 0};
  }
  ::poll(fds, nfds_t(n), timeout);
  if (fds[0].revents & POLLIN) wake_callback(wake_fd_, 0, nullptr);
}

void SshConnection::thread_main() {
  for (;;) {
    inbox_.with([&](std::deque<std::unique_ptr<Step>>& q) {
      while (!q.empty()) {
        pending_.push_back(std::move(q.front()));
        q.pop_front();
      }
    });
    uint64_t packets_at_turn_start = received_.in_packets;
    run_steps();
    if (stop_) break;
    if (established_) {
      bool gone = !alive();
      sweep_channels(gone);
      if (gone) break;
    }
    keepalive_turn();
    if (stop_) break;
    // Packets that libssh read inside a step (while answering another one) raise no new event: when
    // anything arrived during this turn, go round again before blocking. Waiting steps are also
    // retried at a short interval, so that a reply consumed by another call is never waited for.
    bool more = inbox_.with([](const std::deque<std::unique_ptr<Step>>& q) { return !q.empty(); });
    if (received_.in_packets != packets_at_turn_start) more = true;
    if (!pending_.empty()) wake_at(std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
    if (!more) wait_turn();
  }
  finish();
}

void SshConnection::finish() {
  ended_.store(true);
  std::deque<std::unique_ptr<Step>> left;
  inbox_.with([&](std::deque<std::unique_ptr<Step>>& q) { left.swap(q); });
  AppError why = end_reason_.value_or(connection_gone_error());
  for (auto& s : pending_) s->abandon(why);
  for (auto& s : left) s->abandon(why);
  pending_.clear();
  // Channels first: disconnecting frees libssh's channel objects.
  sweep_channels(true);
  channels_.clear();
  if (stop_ && polite_stop_ && session_ && ssh_is_connected(session_)) {
    // libssh writes a packet at once only after the poller has seen the socket writable since the last
    // write; otherwise the disconnect would stay buffered when the socket closes.
    for (int i = 0; event_ && i < 20; ++i) {
      ssh_event_dopoll(event_, 50);
      if (!(ssh_get_poll_flags(session_) & SSH_WRITE_PENDING) || !ssh_is_connected(session_)) break;
    }
    ssh_session_set_disconnect_message(session_, "");
    ssh_disconnect(session_);
  } else if (session_) {
    ssh_silent_disconnect(session_);
  }
}

// ---------------------------------------------------------------------------------------------------
// SshClient

SshClient::SshClient(std::shared_ptr<SshConnection> conn) : conn_(std::move(conn)) {}

SshClient::~SshClient() {
  if (conn_) conn_->shutdown(false);
}

bool SshClient::is_closed() const { return conn_->ended(); }

Task<void> SshClient::disconnect() {
  conn_->shutdown(true);
  co_return;
}

namespace {

using ChannelResult = Result<std::shared_ptr<SshChannel>>;

// Opens a channel with `open` (called until it stops answering SSH_AGAIN) and registers it.
Task<ChannelResult> open_channel(std::shared_ptr<SshConnection> conn, std::shared_ptr<ChannelSink> sink,
                                 std::function<int(ssh_channel)> open) {
  struct OpenState {
    ssh_channel ch = nullptr;
  };
  auto state = std::make_shared<OpenState>();
  std::weak_ptr<SshConnection> weak = conn;
  auto fn = [state, sink, open](SshConnection& c) -> std::optional<Result<uint64_t>> {
    if (!state->ch) {
      state->ch = ssh_channel_new(c.session());
      if (!state->ch) return Result<uint64_t>(fail(c.library_error()));
    }
    int rc = open(state->ch);
    if (rc == SSH_AGAIN) return std::nullopt;
    if (rc != SSH_OK) {
      AppError e = c.library_error();
      ssh_channel_free(state->ch);
      state->ch = nullptr;
      return Result<uint64_t>(fail(e));
    }
    uint64_t id = c.add_channel(state->ch, sink);
    state->ch = nullptr;
    // Data that came with the confirmation waits in libssh's buffers.
    if (auto* st = c.channel(id)) c.deliver_held(*st);
    return Result<uint64_t>(id);
  };
  auto gone = [](const AppError& e) { return Result<uint64_t>(fail(e)); };
  auto r = co_await conn->call<Result<uint64_t>>(fn, gone);
  if (!r) co_return fail(r.error());
  co_return std::make_shared<SshChannel>(conn, *r);
}

}  // namespace

Task<ChannelResult> SshClient::open_session(std::shared_ptr<ChannelSink> sink) {
  auto r = co_await open_channel(conn_, std::move(sink), [](ssh_channel ch) { return ssh_channel_open_session(ch); });
  co_return r;
}

Task<ChannelResult> SshClient::open_direct_tcpip(std::string host, uint16_t port, std::string orig_host,
                                                 uint16_t orig_port, std::shared_ptr<ChannelSink> sink) {
  auto open = [host, port, orig_host, orig_port](ssh_channel ch) {
    return ssh_channel_open_forward(ch, host.c_str(), port, orig_host.c_str(), orig_port);
  };
  auto r = co_await open_channel(conn_, std::move(sink), open);
  co_return r;
}

// ---------------------------------------------------------------------------------------------------
// SshChannel

namespace {

// A channel request, repeated while libssh answers SSH_AGAIN. `refusal_ok`: a denied request is not
// an error.
Task<Status> channel_request(std::shared_ptr<SshConnection> conn, uint64_t id, bool refusal_ok,
                             std::function<int(ssh_channel)> req) {
  auto fn = [id, refusal_ok, req](SshConnection& c) -> std::optional<Status> {
    ChannelState* st = c.channel(id);
    if (!st || st->closed || !st->ch) return channel_closed_error();
    int rc = req(st->ch);
    if (rc == SSH_AGAIN) return std::nullopt;
    if (rc == SSH_OK) return Status{};
    if (refusal_ok && ssh_get_error_code(c.session()) == SSH_REQUEST_DENIED && ssh_is_connected(c.session()))
      return Status{};
    return Status(fail(c.library_error()));
  };
  auto gone = [](const AppError& e) { return Status(fail(e)); };
  auto r = co_await conn->call<Status>(fn, gone, id);
  co_return r;
}

}  // namespace

SshChannel::~SshChannel() {
  uint64_t id = id_;
  post_fn(*conn_, id, [id](SshConnection& c) { c.drop_channel_handle(id); });
}

Task<Status> SshChannel::request_pty(std::string term, uint32_t cols, uint32_t rows) {
  auto req = [term, cols, rows](ssh_channel ch) {
    return ssh_channel_request_pty_size(ch, term.c_str(), int(cols), int(rows));
  };
  auto r = co_await channel_request(conn_, id_, true, req);
  co_return r;
}

Task<Status> SshChannel::request_shell() {
  auto r = co_await channel_request(conn_, id_, true, [](ssh_channel ch) { return ssh_channel_request_shell(ch); });
  co_return r;
}

Task<Status> SshChannel::request_exec(std::string command) {
  auto req = [command](ssh_channel ch) { return ssh_channel_request_exec(ch, command.c_str()); };
  auto r = co_await channel_request(conn_, id_, false, req);
  co_return r;
}

Task<Status> SshChannel::request_subsystem(std::string name) {
  auto req = [name](ssh_channel ch) { return ssh_channel_request_subsystem(ch, name.c_str()); };
  auto r = co_await channel_request(conn_, id_, false, req);
  co_return r;
}

Task<Status> SshChannel::write(std::vector<uint8_t> data) {
  if (data.empty()) co_return Status{};
  auto buf = std::make_shared<std::vector<uint8_t>>(std::move(data));
  auto offset = std::make_shared<size_t>(0);
  uint64_t id = id_;
  auto fn = [buf, offset, id](SshConnection& c) -> std::optional<Status> {
    ChannelState* st = c.channel(id);
    if (!st || !st->ch || st->closed || !ssh_channel_is_open(st->ch)) return channel_closed_error();
    // Hand over a chunk at a time and let the socket drain in between, so that a large write does not
    // pile up in libssh's output buffer.
    if (ssh_get_poll_flags(c.session()) & SSH_WRITE_PENDING) return std::nullopt;
    size_t left = buf->size() - *offset;
    int n = ssh_channel_write(st->ch, buf->data() + *offset, uint32_t(std::min(left, kWriteChunk)));
    if (n == SSH_ERROR) return Status(fail(c.library_error()));
    if (n > 0) *offset += size_t(n);
    if (*offset >= buf->size()) return Status{};
    return std::nullopt;
  };
  auto gone = [](const AppError& e) { return Status(fail(e)); };
  auto r = co_await conn_->call<Status>(fn, gone, id);
  co_return r;
}

void SshChannel::window_change(uint32_t cols, uint32_t rows) {
  uint64_t id = id_;
  post_fn(*conn_, id, [id, cols, rows](SshConnection& c) {
    if (auto* st = c.channel(id); st && st->ch && !st->closed) ssh_channel_change_pty_size(st->ch, int(cols), int(rows));
  });
}

void SshChannel::send_eof() {
  uint64_t id = id_;
  post_fn(*conn_, id, [id](SshConnection& c) {
    if (auto* st = c.channel(id); st && st->ch && !st->closed && ssh_channel_is_open(st->ch)) ssh_channel_send_eof(st->ch);
  });
}

void SshChannel::close() {
  uint64_t id = id_;
  post_fn(*conn_, id, [id](SshConnection& c) {
    if (auto* st = c.channel(id); st && st->ch && !st->closed && ssh_channel_is_open(st->ch)) ssh_channel_close(st->ch);
  });
}

void SshChannel::resume() {
  uint64_t id = id_;
  post_fn(*conn_, id, [id](SshConnection& c) {
    if (auto* st = c.channel(id); st && st->ch && !st->closed) c.deliver_held(*st);
  });
}

}  // namespace sk
