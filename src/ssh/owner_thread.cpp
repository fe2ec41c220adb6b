#include "ssh/owner_thread.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace sk {

namespace {

constexpr int kKeepaliveLimit = 3;
// Polls without waiting that follow a wake-up while packets keep arriving: the library reads only a
// few KiB per poll, and what arrives in one burst reaches the sinks before they pass it on.
constexpr int kBurstPolls = 15;

// Accepted host-key and public-key algorithms: the library's defaults with ssh-rsa (SHA-1) added on
// purpose, for servers that know nothing newer.
constexpr const char* kHostKeyAlgorithms =
    "ssh-ed25519,ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,ecdsa-sha2-nistp256,rsa-sha2-512,rsa-sha2-256,ssh-rsa";
constexpr const char* kPublicKeyAlgorithms =
    "ssh-ed25519-cert-v01@openssh.com,ecdsa-sha2-nistp521-cert-v01@openssh.com,"
    "ecdsa-sha2-nistp384-cert-v01@openssh.com,ecdsa-sha2-nistp256-cert-v01@openssh.com,"
    "rsa-sha2-512-cert-v01@openssh.com,rsa-sha2-256-cert-v01@openssh.com,ssh-rsa-cert-v01@openssh.com,"
    "ssh-ed25519,ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,ecdsa-sha2-nistp256,rsa-sha2-512,rsa-sha2-256,ssh-rsa";

std::atomic<uint64_t> client_rekey_bytes{0};
std::atomic<uint32_t> client_rekey_seconds{0};
std::atomic<size_t> probes_open{0};

int wake_callback(socket_t fd, int, void*) {
  uint64_t v;
  while (::read(fd, &v, sizeof v) > 0) {
  }
  return 0;
}

struct FnStep final : SshOwnerThread::Step {
  std::function<void(SshOwnerThread&)> fn;
  bool run(SshOwnerThread& c) override {
    fn(c);
    return true;
  }
  void abandon(const AppError&) override {}
};

}  // namespace

AppError connection_gone_error() { return AppError::ssh("a conexão SSH foi encerrada"); }

void set_client_rekey_limits(uint64_t bytes, uint32_t seconds) {
  client_rekey_bytes.store(bytes);
  client_rekey_seconds.store(seconds);
}

Result<std::shared_ptr<SshOwnerThread>> SshOwnerThread::create(int fd, const std::string& peer, uint32_t keepalive_secs) {
  std::shared_ptr<SshOwnerThread> c(new SshOwnerThread());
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
  uint64_t rekey_bytes = client_rekey_bytes.load();
  uint32_t rekey_millis = client_rekey_seconds.load() * 1000;
  if (ok && rekey_bytes) ok = ssh_options_set(s, SSH_OPTIONS_REKEY_DATA, &rekey_bytes) == 0;
  if (ok && rekey_millis) ok = ssh_options_set(s, SSH_OPTIONS_REKEY_TIME, &rekey_millis) == 0;
  if (!ok) {
    AppError e = AppError::ssh(ssh_get_error(s));
    ::close(fd);
    return fail(e);
  }
  // Closing the socket stays ours to do, whatever libssh does with it (close_socket()).
  c->socket_fd_ = fd;
  ssh_set_blocking(s, 0);
  ssh_set_counters(s, nullptr, &c->packet_counts_);
  c->keepalive_secs_ = keepalive_secs;
  c->wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (c->wake_fd_ < 0) return fail(AppError::io_errno(errno));
  return c;
}

SshOwnerThread::~SshOwnerThread() {
  release_session();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void SshOwnerThread::release_session() {
  if (event_) {
    // The poller does not release what it holds for an added descriptor; removing it does.
    if (wake_fd_ >= 0) ssh_event_remove_fd(event_, wake_fd_);
    ssh_event_free(event_);
    event_ = nullptr;
  }
  if (session_) {
    ssh_free(session_);
    session_ = nullptr;
  }
  // Only once libssh is gone: it can no longer close the descriptor after us.
  close_socket();
}

void SshOwnerThread::close_socket() {
  if (socket_fd_ >= 0) ::close(socket_fd_);
  socket_fd_ = -1;
}

namespace {

// Whether two descriptors name one open file (the second keeps it open, so the first cannot have
// been closed and given to another file in between without this telling it).
bool names_same_file(int fd, int other) {
  struct stat a {}, b {};
  return ::fstat(fd, &a) == 0 && ::fstat(other, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

bool SshOwnerThread::library_holds_socket() const {
  return socket_handed_over_ && socket_fd_ >= 0 && session_ && ssh_get_fd(session_) == socket_fd_;
}

int SshOwnerThread::connect_step() {
  role_.assert_here();
  socket_handed_over_ = true;
  return ssh_connect(session_);
}

void SshOwnerThread::start() {
  if (started_.exchange(true)) return;
  auto self = shared_from_this();
  std::thread([self] { run_guarded([&] { self->thread_main(); }); }).detach();
}

void SshOwnerThread::post(std::unique_ptr<Step> step) {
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

void SshOwnerThread::post(uint64_t chan, std::function<void(SshOwnerThread&)> fn) {
  auto s = std::make_unique<FnStep>();
  s->fn = std::move(fn);
  s->chan = chan;
  post(std::move(s));
}

void SshOwnerThread::shutdown(bool polite) {
  post(0, [polite](SshOwnerThread& c) {
    c.stop_ = true;
    c.polite_stop_ = polite;
  });
}

AppError SshOwnerThread::library_error() const {
  role_.assert_here();
  const char* e = ssh_get_error(session_);
  return AppError::ssh(e && *e ? e : "erro desconhecido");
}

void SshOwnerThread::wake_at(SteadyTime t) {
  role_.assert_here();
  if (!wake_at_ || t < *wake_at_) wake_at_ = t;
}

void SshOwnerThread::set_established() {
  role_.assert_here();
  if (established_) return;
  established_ = true;
  event_ = ssh_event_new();
  if (!event_ || ssh_event_add_session(event_, session_) != SSH_OK ||
      ssh_event_add_fd(event_, wake_fd_, POLLIN, wake_callback, nullptr) != SSH_OK)
    fatal("the SSH event poller could not be set up");
}

void SshOwnerThread::set_authenticated() {
  role_.assert_here();
  if (std::exchange(authenticated_, true)) return;
  seen_packets_ = packet_counts_.in_packets;
  if (keepalive_secs_ > 0) next_keepalive_ = std::chrono::steady_clock::now() + std::chrono::seconds(keepalive_secs_);
}

AppError SshOwnerThread::lost_connection_error() const {
  const char* e = ssh_get_error(session_);
  if (e && *e) return AppError::ssh(e);
  return connection_gone_error();
}

bool SshOwnerThread::alive() const {
  if (!established_) return true;  // the connect step watches the session itself
  return ssh_is_connected(session_) != 0 && !(ssh_get_status(session_) & (SSH_CLOSED | SSH_CLOSED_ERROR));
}

void SshOwnerThread::run_steps() {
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

void SshOwnerThread::keepalive_turn() {
  if (!authenticated_ || keepalive_secs_ == 0) return;
  auto now = std::chrono::steady_clock::now();
  if (now < next_keepalive_) {
    wake_at(next_keepalive_);
    return;
  }
  // Any packet from the server since the last request counts as an answer.
  if (packet_counts_.in_packets != seen_packets_) {
    missed_keepalives_ = 0;
  } else if (keepalive_outstanding_) {
    ++missed_keepalives_;
  }
  seen_packets_ = packet_counts_.in_packets;
  if (missed_keepalives_ >= kKeepaliveLimit) {
    end_reason_ = AppError::ssh("o servidor não respondeu aos keepalives");
    stop_ = true;
    return;
  }
  send_keepalive();
  keepalive_outstanding_ = true;
  next_keepalive_ = now + std::chrono::seconds(keepalive_secs_);
  wake_at(next_keepalive_);
}

void SshOwnerThread::send_keepalive() {
  // In non-blocking mode libssh sends a new global request only once the previous one has been
  // answered and collected: the first call collects a finished one, the second then sends.
  uint64_t sent_before = packet_counts_.out_packets;
  ssh_send_keepalive(session_);
  ssh_send_keepalive(session_);
  if (packet_counts_.out_packets != sent_before) return;
  // Nothing went out: libssh still waits for the answer to an earlier request. Either the server has
  // not answered yet, or it answered SSH_MSG_UNIMPLEMENTED (a server that does not implement the
  // request), which libssh takes for no answer, so that it never sends another. Either way a request
  // still goes out this interval, one that every server must answer.
  send_keepalive_probe();
}

void SshOwnerThread::send_keepalive_probe() {
  // An agent channel opened by the client is not part of the protocol: the server refuses it with
  // SSH_MSG_CHANNEL_OPEN_FAILURE (RFC 4254, section 5.1), which needs no channel, request or
  // forwarding of ours, touches no open channel and leaves libssh's state as it was.
  // Sends the open, or collects its answer: false while none has come; the answered probe is freed.
  auto answered = [this] {
    int rc = ssh_channel_open_auth_agent(keepalive_probe_);
    if (rc == SSH_AGAIN) return false;
    if (rc == SSH_OK) ssh_channel_close(keepalive_probe_);  // a server that took it after all
    free_keepalive_probe();
    return true;
  };
  // While the previous probe waits for its answer, no other is sent.
  if (keepalive_probe_ && !answered()) return;
  keepalive_probe_ = ssh_channel_new(session_);
  if (!keepalive_probe_) return;
  ++probes_open;
  answered();
}

void SshOwnerThread::free_keepalive_probe() {
  ssh_channel_free(keepalive_probe_);
  keepalive_probe_ = nullptr;
  --probes_open;
}

size_t SshOwnerThread::keepalive_probes_open() { return probes_open.load(); }

void SshOwnerThread::wait_turn() {
  int timeout = -1;
  if (wake_at_) {
    auto d = std::chrono::duration_cast<std::chrono::milliseconds>(*wake_at_ - std::chrono::steady_clock::now()).count();
    timeout = int(std::clamp<int64_t>(d + 1, 0, 60'000));
  }
  wake_at_.reset();
  if (established_) {
    pause_channels();
    ssh_event_dopoll(event_, timeout);
    serve_writable();
    for (int i = 0; i < kBurstPolls; ++i) {
      uint64_t before = packet_counts_.in_packets;
      ssh_event_dopoll(event_, 0);
      serve_writable();
      if (packet_counts_.in_packets == before) break;
    }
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

void SshOwnerThread::thread_main() {
  role_.bind();
  for (;;) {
    inbox_.with([&](std::deque<std::unique_ptr<Step>>& q) {
      while (!q.empty()) {
        pending_.push_back(std::move(q.front()));
        q.pop_front();
      }
    });
    uint64_t packets_at_turn_start = packet_counts_.in_packets;
    run_steps();
    if (stop_) break;
    if (established_) {
      bool gone = !alive();
      if (gone) end_reason_ = lost_connection_error();
      sweep_channels(gone);
      if (gone) break;
    }
    keepalive_turn();
    if (stop_) break;
    // Packets that libssh read inside a step (while answering another one) raise no new event: when
    // anything arrived during this turn, go round again before blocking. Waiting steps are also
    // retried at a short interval, so that a reply consumed by another call is never waited for.
    bool more = inbox_.with([](const std::deque<std::unique_ptr<Step>>& q) { return !q.empty(); });
    if (packet_counts_.in_packets != packets_at_turn_start) more = true;
    if (!pending_.empty()) wake_at(std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
    if (!more) wait_turn();
  }
  finish();
}

void SshOwnerThread::finish() {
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
  if (keepalive_probe_) --probes_open;  // libssh frees it with the session
  keepalive_probe_ = nullptr;
  if (stop_ && polite_stop_ && session_ && ssh_is_connected(session_)) {
    // libssh writes a packet at once only after the poller has seen the socket writable since the last
    // write; otherwise the disconnect would stay buffered when the socket closes.
    for (int i = 0; event_ && i < 20; ++i) {
      ssh_event_dopoll(event_, 50);
      if (!(ssh_get_poll_flags(session_) & SSH_WRITE_PENDING) || !ssh_is_connected(session_)) break;
    }
    // A server's DISCONNECT read meanwhile has closed it; else ssh_disconnect sends ours and lets go
    // of the descriptor, which stays ours to close, unless the peer's reset reaches libssh while it
    // sends (it then closes the descriptor itself). A second handle on the socket, held across the
    // call, tells which: the number still names this socket only if libssh left it open.
    const bool ours = !socket_handed_over_ || library_holds_socket();
    const int witness = ours && socket_handed_over_ ? ::fcntl(socket_fd_, F_DUPFD_CLOEXEC, 0) : -1;
    ssh_session_set_disconnect_message(session_, "");
    ssh_disconnect(session_);
    if (!ours || (witness >= 0 && !names_same_file(socket_fd_, witness))) socket_fd_ = -1;
    if (witness >= 0) ::close(witness);
  } else if (session_) {
    // Closed by libssh already, or now: ssh_silent_disconnect closes the socket libssh holds.
    ssh_silent_disconnect(session_);
    if (socket_handed_over_) socket_fd_ = -1;
  }
  // Nothing uses the session once the connection has ended: the socket is closed now, not when the
  // last handle goes.
  release_session();
}

}  // namespace sk
