/*
 * Turns calls on a channel handle into steps that run on the connection's owner thread, the only
 * place where libssh is touched here. Requests and writes go through the owner's call and are
 * awaited, with a step returning nullopt to be run again; the other operations are posted without
 * an answer. The steps carry the channel's id rather than a pointer and look the state up on each
 * run, so a channel that has closed meanwhile is noticed.
 */
#include "ssh/channel.hpp"

#include <algorithm>

#include "lib/secret_string.hpp"
#include "ssh/owner_thread.hpp"

namespace sk {

namespace {

// Upper limit for one ssh_channel_write call, in bytes.
constexpr size_t kWriteChunk = 64 * 1024;

Status channel_closed_error() { return fail(AppError::ssh("o canal SSH foi fechado")); }

// The channel's state while libssh still has the channel and on_closed has not come; else null.
SshChannelState* live_channel(SshOwnerThread& c, uint64_t id) {
  // Looked up afresh in each step: between two runs the channel may have closed, so the pointer
  // must not be kept.
  SshChannelState* st = c.channel(id);
  return st && st->ch && !st->closed ? st : nullptr;
}

// A channel request, repeated while libssh answers SSH_AGAIN (until `within` passes, when given).
// `refusal_ok`: a denied request is not an error.
Task<Status> channel_request(std::shared_ptr<SshOwnerThread> owner, uint64_t id, bool refusal_ok,
                             std::function<int(ssh_channel)> req, std::optional<OpeningDeadline> within = {}) {
  auto fn = [id, refusal_ok, req, within](SshOwnerThread& c) -> std::optional<Status> {
    SshChannelState* st = live_channel(c, id);
    if (!st) return channel_closed_error();
    // Checked before the request is repeated, so an answer that arrives after the deadline is not
    // picked up.
    if (within && std::chrono::steady_clock::now() >= within->at) return Status(fail(AppError::msg(within->text)));
    int rc = req(st->ch);
    if (rc == SSH_AGAIN) {
      // Without this, a silent server might leave the step waiting past its deadline.
      if (within) c.wake_at(within->at);
      return std::nullopt;
    }
    if (rc == SSH_OK) return Status{};
    // A denial passes only while the session is still connected; if the connection has dropped,
    // the caller gets the library's error instead.
    if (refusal_ok && ssh_get_error_code(c.session()) == SSH_REQUEST_DENIED && ssh_is_connected(c.session()))
      return Status{};
    return Status(fail(c.library_error()));
  };
  auto gone = [](const AppError& e) { return Status(fail(e)); };
  auto r = co_await owner->call<Status>(fn, gone, id);
  co_return r;
}

}  // namespace

SshChannel::~SshChannel() {
  // The id is copied because the step may run after this object is gone; capturing `this` would
  // dangle.
  uint64_t id = id_;
  owner_->post(id, [id](SshOwnerThread& c) { c.drop_channel_handle(id); });
}

Task<Status> SshChannel::request_pty(std::string term, uint32_t cols, uint32_t rows,
                                     std::optional<OpeningDeadline> within) {
  auto req = [term, cols, rows](ssh_channel ch) {
    return ssh_channel_request_pty_size(ch, term.c_str(), int(cols), int(rows));
  };
  // `true` lets a refused terminal pass as success, so the caller can go on to request the shell.
  auto r = co_await channel_request(owner_, id_, true, req, std::move(within));
  co_return r;
}

Task<Status> SshChannel::request_shell(std::optional<OpeningDeadline> within) {
  auto req = [](ssh_channel ch) { return ssh_channel_request_shell(ch); };
  auto r = co_await channel_request(owner_, id_, true, req, std::move(within));
  co_return r;
}

Task<Status> SshChannel::request_exec(std::string command) {
  auto req = [command](ssh_channel ch) { return ssh_channel_request_exec(ch, command.c_str()); };
  // `false`: without the command the channel is of no use, so a refusal is reported. No deadline
  // applies here.
  auto r = co_await channel_request(owner_, id_, false, req);
  co_return r;
}

Task<Status> SshChannel::request_subsystem(std::string name) {
  auto req = [name](ssh_channel ch) { return ssh_channel_request_subsystem(ch, name.c_str()); };
  auto r = co_await channel_request(owner_, id_, false, req);
  co_return r;
}

Task<Status> SshChannel::write(std::vector<uint8_t> data, bool typed) {
  if (data.empty()) co_return Status{};
  // The buffer goes with the last of the step and this call, whichever ends first.
  auto wiped = [](std::vector<uint8_t>* b) {
    wipe(*b);
    delete b;
  };
  // Typed data gets a deleter that wipes the bytes when the last reference goes, which covers
  // success, failure and a lost connection alike.
  auto buf = typed ? std::shared_ptr<std::vector<uint8_t>>(new std::vector<uint8_t>(std::move(data)), wiped)
                   : std::make_shared<std::vector<uint8_t>>(std::move(data));
  // Shared so that progress survives from one run of the step to the next.
  auto offset = std::make_shared<size_t>(0);
  uint64_t id = id_;
  auto fn = [buf, offset, id](SshOwnerThread& c) -> std::optional<Status> {
    SshChannelState* st = live_channel(c, id);
    if (!st || !ssh_channel_is_open(st->ch)) return channel_closed_error();
    // Hand over a chunk at a time and let the socket drain in between, so that a large write does not
    // pile up in libssh's output buffer.
    if (ssh_get_poll_flags(c.session()) & SSH_WRITE_PENDING) return std::nullopt;
    // 150000 bytes go out as at most 65536, 65536 and 18928. libssh may take fewer, as when the
    // server's window is small, so the offset moves by what it accepted; 0 leaves it in place for
    // the next run.
    size_t left = buf->size() - *offset;
    int n = ssh_channel_write(st->ch, buf->data() + *offset, uint32_t(std::min(left, kWriteChunk)));
    if (n == SSH_ERROR) return Status(fail(c.library_error()));
    if (n > 0) *offset += size_t(n);
    if (*offset >= buf->size()) return Status{};
    return std::nullopt;
  };
  auto gone = [](const AppError& e) { return Status(fail(e)); };
  auto r = co_await owner_->call<Status>(fn, gone, id);
  co_return r;
}

void SshChannel::window_change(uint32_t cols, uint32_t rows) {
  uint64_t id = id_;
  owner_->post(id, [id, cols, rows](SshOwnerThread& c) {
    // Ignored when the channel has already gone, like the other posted operations below.
    if (auto* st = live_channel(c, id)) ssh_channel_change_pty_size(st->ch, int(cols), int(rows));
  });
}

void SshChannel::send_eof() {
  uint64_t id = id_;
  owner_->post(id, [id](SshOwnerThread& c) {
    if (auto* st = live_channel(c, id); st && ssh_channel_is_open(st->ch)) ssh_channel_send_eof(st->ch);
  });
}

void SshChannel::close() {
  uint64_t id = id_;
  owner_->post(id, [id](SshOwnerThread& c) {
    // The open check keeps a repeated close from reaching libssh for a channel that is no longer
    // open.
    if (auto* st = live_channel(c, id); st && ssh_channel_is_open(st->ch)) ssh_channel_close(st->ch);
  });
}

void SshChannel::resume() {
  uint64_t id = id_;
  owner_->post(id, [id](SshOwnerThread& c) {
    // Offers the sink the bytes it left behind earlier; the work happens on the owner thread, not
    // in the caller.
    if (auto* st = live_channel(c, id)) c.deliver_held(*st);
  });
}

void SshChannel::follow_reader() {
  uint64_t id = id_;
  owner_->post(id, [id](SshOwnerThread& c) {
    if (auto* st = live_channel(c, id)) c.follow_reader(*st);
  });
}

}  // namespace sk
