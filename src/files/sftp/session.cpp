#include "files/sftp/session.hpp"

#include <algorithm>
#include <atomic>
#include <unordered_map>

#include "files/remote_path.hpp"
#include "lib/guarded.hpp"
#include "lib/limits.hpp"
#include "lib/mailbox.hpp"
#include "lib/own_thread.hpp"
#include "ssh/cancellable.hpp"

namespace sk {

using sftp::Packet;
using sftp::PacketWriter;

namespace {

// Data of one READ or WRITE request: what every server takes, or, from a server that states its
// limits (limits@openssh.com), as much as it takes up to kLargestChunk.
constexpr uint32_t kChunk = 32 * 1024;
constexpr uint32_t kLargestChunk = 255 * 1024;
constexpr int64_t kReadCreditBytes = 2 * 1024 * 1024;  // below the stream's pause mark (4 MiB)
constexpr size_t kReadBuffer = 256 * 1024;
constexpr size_t kWriteBatch = 256 * 1024;
// SSH_FXP_VERSION has no id: its waiter is kept under a key that no request id can take.
constexpr uint64_t kVersionKey = uint64_t(1) << 32;

using Clock = std::chrono::steady_clock;

// What one folder listing has taken so far, against its limits.
class ListingBound {
 public:
  // `kept_path_bytes`: what each entry will keep besides its reply (a listing's folder path).
  explicit ListingBound(size_t kept_path_bytes) : kept_path_bytes_(kept_path_bytes) {}
  // Counts one reply of `entries` names in `bytes`; the text of the limit it passes, if any.
  const char* take(size_t entries, size_t bytes) {
    entries_ += std::max<uint64_t>(entries, 1);
    bytes_ += bytes + uint64_t(entries) * kept_path_bytes_;
    empty_in_row_ = entries == 0 ? empty_in_row_ + 1 : 0;
    if (entries_ > limits::kSftpListingEntries) return "a pasta tem itens demais para listar";
    if (bytes_ > limits::kSftpListingBytes) return "a listagem da pasta é grande demais";
    if (empty_in_row_ > limits::kSftpListingEmptyReplies) return "o servidor não termina a listagem da pasta";
    return nullptr;
  }

 private:
  uint64_t kept_path_bytes_;
  uint64_t entries_ = 0, bytes_ = 0, empty_in_row_ = 0;
};

const char* kTimedOut = "o servidor não respondeu a tempo";
const char* kClosed = "a sessão foi encerrada";
const char* kServerEnded = "o servidor encerrou a sessão";
const char* kMalformed = "resposta malformada do servidor";
const char* kUnexpected = "resposta inesperada do servidor";

AppError sftp_error(std::string text) { return AppError::sftp(std::move(text)); }

// The request size for a limit the server stated (0: none stated).
uint32_t chunk_within(uint64_t stated) {
  return stated == 0 ? kChunk : uint32_t(std::min<uint64_t>(stated, kLargestChunk));
}

}  // namespace

// Delivered once, by whoever takes the request out of the waiting list (the reader, the time-out or
// the session's end); a reply taken by try_reply is not there for reply() any more.
struct SftpPending {
  Mailbox<Result<Packet>> slot;
  Clock::time_point sent{};
  void deliver(Result<Packet> r) { slot.push(std::move(r)); }
};

class SftpCore : public std::enable_shared_from_this<SftpCore> {
 public:
  SftpCore(std::shared_ptr<SshStream> stream, SftpOptions opts) : stream_(std::move(stream)), opts_(opts) {}

  // The reader, the writer and the watchdog run on the session's own loop.
  void start_tasks() {
    auto self = shared_from_this();
    spawn_task(executor(), reader(self));
    spawn_task(executor(), writer(self));
    spawn_task(executor(), watchdog(self->weak_from_this(), opts_.request_timeout));
  }

  asio::any_io_executor executor() const { return loop_.executor(); }

  // Registers a waiter under `key` and queues the packet; a session that has ended answers at once.
  SftpTicket submit(std::optional<PacketWriter> request, std::vector<uint8_t> raw = {}) {
    auto t = std::make_shared<SftpPending>();
    t->sent = Clock::now();
    std::optional<AppError> ended;
    std::vector<uint8_t> packet;
    state_.with([&](State& s) {
      if (s.ended) {
        ended = *s.ended;
        return;
      }
      uint64_t key;
      if (request) {
        // Ids count up and skip the ones still waiting (after a wrap-around of 2^32 requests).
        do {
          key = s.next_id++;
        } while (s.pending.count(key));
        packet = std::move(*request).finish(uint32_t(key));
      } else {
        key = kVersionKey;
        packet = std::move(raw);
      }
      s.pending[key] = t;
    });
    if (ended) {
      t->deliver(fail(*ended));
      return t;
    }
    outgoing_.push(std::move(packet));
    return t;
  }

  // Fails everything waiting and every later request with `why`; closes the channel.
  void end(AppError why) {
    std::unordered_map<uint64_t, SftpTicket> waiting;
    bool first = false;
    state_.with([&](State& s) {
      if (s.ended) return;
      s.ended = why;
      first = true;
      waiting.swap(s.pending);
    });
    if (!first) return;
    for (auto& [key, t] : waiting) t->deliver(fail(why));
    outgoing_.close();
    stream_->close();
  }

  bool ended() const {
    return state_.with([](const State& s) { return s.ended.has_value(); });
  }

  // Fails the requests that have waited the whole time-out while the server said nothing at all.
  void expire(Clock::time_point now) {
    std::vector<SftpTicket> late;
    auto limit = opts_.request_timeout;
    state_.with([&](State& s) {
      if (now - s.last_packet < limit) return;
      for (auto it = s.pending.begin(); it != s.pending.end();) {
        if (now - it->second->sent >= limit) {
          late.push_back(std::move(it->second));
          it = s.pending.erase(it);
        } else {
          ++it;
        }
      }
    });
    for (auto& t : late) t->deliver(fail(sftp_error(kTimedOut)));
  }

  bool take_read_credit(uint32_t bytes, bool force) {
    int64_t used = read_credit_.load();
    for (;;) {
      if (!force && used + int64_t(bytes) > kReadCreditBytes) return false;
      if (read_credit_.compare_exchange_weak(used, used + int64_t(bytes))) return true;
    }
  }
  void give_read_credit(uint32_t bytes) { read_credit_.fetch_sub(int64_t(bytes)); }

  std::atomic<uint32_t> read_chunk{kChunk}, write_chunk{kChunk};

 private:
  static Task<void> reader(std::shared_ptr<SftpCore> self) {
    std::vector<uint8_t> buf;
    sftp::PacketFramer framer;
    for (;;) {
      // Woken for the rest of a long reply only once it is all there (or a chunk of it is).
      auto r = co_await self->stream_->read_some(buf, kReadBuffer, framer.needed());
      if (!r) {
        self->end(sftp_error(r.error().inner()));
        break;
      }
      if (buf.empty()) {
        self->end(sftp_error(kServerEnded));
        break;
      }
      framer.feed(buf);
      while (auto p = framer.next()) self->dispatch(std::move(*p));
      if (framer.error()) {
        self->end(sftp_error(kMalformed));
        break;
      }
    }
  }

  static Task<void> writer(std::shared_ptr<SftpCore> self) {
    for (;;) {
      auto first = co_await self->outgoing_.pop();
      if (!first) break;
      std::vector<uint8_t> batch = std::move(*first);
      while (batch.size() < kWriteBatch) {
        auto more = self->outgoing_.try_pop();
        if (!more) break;
        batch.insert(batch.end(), more->begin(), more->end());
      }
      auto w = co_await self->stream_->write_all(std::move(batch));
      if (!w) {
        // The channel is gone (or going): the reader meets its end and ends the session.
        self->stream_->close();
        break;
      }
    }
  }

  static Task<void> watchdog(std::weak_ptr<SftpCore> weak, std::chrono::milliseconds timeout) {
    auto tick = std::clamp<std::chrono::milliseconds>(timeout / 8, std::chrono::milliseconds(20),
                                                      std::chrono::milliseconds(1000));
    for (;;) {
      co_await sleep_for(tick);
      auto self = weak.lock();
      if (!self || self->ended()) break;
      self->expire(Clock::now());
    }
  }

  void dispatch(Packet p) {
    uint64_t key = p.type == sftp::FXP_VERSION ? kVersionKey : p.id;
    SftpTicket t;
    state_.with([&](State& s) {
      auto it = s.pending.find(key);
      // Late (timed out) or never asked for: dropped, and no sign that the server is answering.
      if (it == s.pending.end()) return;
      s.last_packet = Clock::now();
      t = std::move(it->second);
      s.pending.erase(it);
    });
    if (t) t->deliver(std::move(p));
  }

  struct State {
    uint64_t next_id = 1;
    std::unordered_map<uint64_t, SftpTicket> pending;
    std::optional<AppError> ended;
    Clock::time_point last_packet = Clock::now();
  };

  OwnLoop loop_;
  std::shared_ptr<SshStream> stream_;
  SftpOptions opts_;
  Guarded<State> state_;
  Mailbox<std::vector<uint8_t>> outgoing_;
  std::atomic<int64_t> read_credit_{0};
};

// ---------------------------------------------------------------------------------------------------
// Replies

Status sftp_expect_ok(const Result<Packet>& reply) {
  if (!reply) return fail(reply.error());
  if (reply->type != sftp::FXP_STATUS) return fail(sftp_error(kUnexpected));
  auto st = sftp::decode_status(reply->body());
  if (!st) return fail(sftp_error(kMalformed));
  if (st->code != sftp::FX_OK) return fail(sftp_error(sftp::status_text(*st)));
  return {};
}

namespace {

// The failure a reply of the wrong type stands for: a failure status, or an unexpected reply.
AppError not_expected(const Packet& p) {
  if (p.type == sftp::FXP_STATUS) {
    auto st = sftp::decode_status(p.body());
    if (!st) return sftp_error(kMalformed);
    return sftp_error(sftp::status_text(*st));
  }
  return sftp_error(kUnexpected);
}

}  // namespace

Result<std::string> sftp_expect_handle(const Result<Packet>& reply) {
  if (!reply) return fail(reply.error());
  if (reply->type != sftp::FXP_HANDLE) return fail(not_expected(*reply));
  auto h = sftp::decode_handle(reply->body());
  if (!h) return fail(sftp_error(kMalformed));
  return std::move(*h);
}

Result<sftp::Attrs> sftp_expect_attrs(const Result<Packet>& reply) {
  if (!reply) return fail(reply.error());
  if (reply->type != sftp::FXP_ATTRS) return fail(not_expected(*reply));
  auto a = sftp::decode_attrs(reply->body());
  if (!a) return fail(sftp_error(kMalformed));
  return *a;
}

Result<std::optional<std::span<const uint8_t>>> sftp_expect_data(const Result<Packet>& reply) {
  using Out = std::optional<std::span<const uint8_t>>;
  if (!reply) return fail(reply.error());
  if (reply->type == sftp::FXP_DATA) {
    auto d = sftp::decode_data(reply->body());
    if (!d) return fail(sftp_error(kMalformed));
    return Out(*d);
  }
  if (reply->type == sftp::FXP_STATUS) {
    auto st = sftp::decode_status(reply->body());
    if (st && st->code == sftp::FX_EOF) return Out();
  }
  return fail(not_expected(*reply));
}

AppError sftp_malformed_error() { return sftp_error(kMalformed); }

// ---------------------------------------------------------------------------------------------------
// SftpSession

SftpSession::SftpSession(std::shared_ptr<SftpCore> core) : core_(std::move(core)) {}

SftpSession::~SftpSession() { close(); }

void SftpSession::close() { core_->end(sftp_error(kClosed)); }

bool SftpSession::is_closed() const { return core_->ended(); }

Task<Result<std::shared_ptr<SftpSession>>> SftpSession::start(std::shared_ptr<SshStream> stream, SftpOptions opts) {
  auto core = std::make_shared<SftpCore>(std::move(stream), opts);
  core->start_tasks();
  auto session = std::make_shared<SftpSession>(core);
  auto t = core->submit(std::nullopt, PacketWriter::init());
  auto r = co_await reply(t);
  if (!r) co_return fail(r.error());
  if (r->type != sftp::FXP_VERSION) co_return fail(sftp_error(kUnexpected));
  auto v = sftp::decode_version(r->body());
  if (!v) co_return fail(sftp_error(kMalformed));
  if (v->version < sftp::kVersion)
    co_return fail(sftp_error("versão " + std::to_string(v->version) + " do protocolo não suportada"));
  bool states_limits = std::any_of(v->extensions.begin(), v->extensions.end(),
                                   [](const auto& e) { return e.first == "limits@openssh.com"; });
  if (states_limits) {
    sftp::PacketWriter w(sftp::FXP_EXTENDED);
    w.string("limits@openssh.com");
    auto asked = session->send(std::move(w));
    auto limits = co_await reply(asked);
    if (!limits) co_return fail(limits.error());
    auto l = limits->type == sftp::FXP_EXTENDED_REPLY ? sftp::decode_limits(limits->body()) : std::nullopt;
    if (l) {
      core->read_chunk = chunk_within(l->max_read);
      core->write_chunk = chunk_within(l->max_write);
    }
  }
  co_return session;
}

SftpTicket SftpSession::send(PacketWriter request) { return core_->submit(std::move(request)); }

Task<Result<Packet>> SftpSession::reply(SftpTicket ticket) {
  auto r = co_await ticket->slot.pop();
  if (!r) co_return fail(sftp_error(kClosed));
  co_return std::move(*r);
}

std::optional<Result<Packet>> SftpSession::try_reply(const SftpTicket& ticket) { return ticket->slot.try_pop(); }

bool SftpSession::take_read_credit(uint32_t bytes, bool force) { return core_->take_read_credit(bytes, force); }
void SftpSession::give_read_credit(uint32_t bytes) { core_->give_read_credit(bytes); }
uint32_t SftpSession::read_chunk() const { return core_->read_chunk.load(); }
uint32_t SftpSession::write_chunk() const { return core_->write_chunk.load(); }
asio::any_io_executor SftpSession::executor() const { return core_->executor(); }

namespace {

PacketWriter path_request(uint8_t type, const std::string& path) {
  PacketWriter w(type);
  w.string(path);
  return w;
}

}  // namespace

Task<Result<std::string>> SftpSession::realpath(std::string path) {
  auto t = send(path_request(sftp::FXP_REALPATH, path));
  auto r = co_await reply(t);
  if (!r) co_return fail(r.error());
  if (r->type != sftp::FXP_NAME) co_return fail(not_expected(*r));
  auto names = sftp::decode_names(r->body());
  if (!names || names->size() != 1) co_return fail(sftp_error(kMalformed));
  std::string name = utf8_lossy((*names)[0].name);
  if (name.size() > limits::kServerFolderPathBytes) co_return fail(sftp_error(server_folder_path_text()));
  co_return name;
}

Task<Result<sftp::Attrs>> SftpSession::stat(std::string path) {
  auto t = send(path_request(sftp::FXP_STAT, path));
  auto r = co_await reply(t);
  co_return sftp_expect_attrs(r);
}

Task<Result<sftp::Attrs>> SftpSession::lstat(std::string path) {
  auto t = send(path_request(sftp::FXP_LSTAT, path));
  auto r = co_await reply(t);
  co_return sftp_expect_attrs(r);
}

Task<Result<std::vector<sftp::NameEntry>>> SftpSession::read_dir(std::string path, size_t kept_path_bytes) {
  auto t = send(path_request(sftp::FXP_OPENDIR, path));
  auto opened = co_await reply(t);
  auto handle = sftp_expect_handle(opened);
  if (!handle) co_return fail(handle.error());
  std::vector<sftp::NameEntry> out;
  std::optional<AppError> failure;
  ListingBound bound(kept_path_bytes);
  for (;;) {
    PacketWriter w(sftp::FXP_READDIR);
    w.string(*handle);
    auto next = send(std::move(w));
    auto r = co_await reply(next);
    if (!r) {
      failure = r.error();
      break;
    }
    if (r->type == sftp::FXP_NAME) {
      auto names = sftp::decode_names(r->body());
      if (!names) {
        failure = sftp_error(kMalformed);
        break;
      }
      // An empty batch is nothing new, but not the end either.
      if (auto over = bound.take(names->size(), r->body().size())) {
        failure = sftp_error(over);
        break;
      }
      for (auto& n : *names) out.push_back(std::move(n));
      continue;
    }
    if (r->type == sftp::FXP_STATUS) {
      auto st = sftp::decode_status(r->body());
      if (st && st->code == sftp::FX_EOF) break;
    }
    failure = not_expected(*r);
    break;
  }
  close_handle_nowait(*handle);
  if (failure) co_return fail(*failure);
  co_return out;
}

Task<Status> SftpSession::mkdir(std::string path) {
  PacketWriter w(sftp::FXP_MKDIR);
  w.string(path).attrs(sftp::Attrs{});
  auto t = send(std::move(w));
  auto r = co_await reply(t);
  co_return sftp_expect_ok(r);
}

Task<Status> SftpSession::rmdir(std::string path) {
  auto t = send(path_request(sftp::FXP_RMDIR, path));
  auto r = co_await reply(t);
  co_return sftp_expect_ok(r);
}

Task<Status> SftpSession::remove(std::string path) {
  auto t = send(path_request(sftp::FXP_REMOVE, path));
  auto r = co_await reply(t);
  co_return sftp_expect_ok(r);
}

Task<Status> SftpSession::rename(std::string from, std::string to) {
  PacketWriter w(sftp::FXP_RENAME);
  w.string(from).string(to);
  auto t = send(std::move(w));
  auto r = co_await reply(t);
  co_return sftp_expect_ok(r);
}

Task<Result<std::string>> SftpSession::open(std::string path, uint32_t flags) {
  PacketWriter w(sftp::FXP_OPEN);
  w.string(path).u32(flags).attrs(sftp::Attrs{});
  auto t = send(std::move(w));
  auto r = co_await reply(t);
  co_return sftp_expect_handle(r);
}

Task<Status> SftpSession::close_handle(std::string handle) {
  PacketWriter w(sftp::FXP_CLOSE);
  w.string(handle);
  auto t = send(std::move(w));
  auto r = co_await reply(t);
  co_return sftp_expect_ok(r);
}

void SftpSession::close_handle_nowait(std::string handle) {
  PacketWriter w(sftp::FXP_CLOSE);
  w.string(handle);
  send(std::move(w));
}

// ---------------------------------------------------------------------------------------------------
// sftp_open

namespace {

AppError not_taken(const AppError& why) { return AppError::msg("o servidor não aceitou SFTP: " + why.inner()); }

// The SSH library reports a denied channel request as "Channel request <name> failed"; anything
// else that fails while the subsystem starts is the connection's own failure.
bool is_refused_request(const AppError& e) { return e.inner().rfind("Channel request ", 0) == 0; }

Task<void> cancel_after(std::shared_ptr<CancelToken> token, std::chrono::milliseconds after) {
  co_await sleep_for(after);
  token->cancel();
}

}  // namespace

Task<Result<std::shared_ptr<SftpSession>>> sftp_open(std::shared_ptr<SshClient> client, SftpOptions opts) {
  // A server that never answers the channel's open or the subsystem request gets the request time-out
  // too; a channel that comes later is dropped.
  auto timer = CancelToken::make();
  spawn_task(cancel_after(timer, opts.request_timeout));
  auto stream_done = co_await unless_cancelled(SshStream::open_subsystem(client, "sftp"), timer);
  if (!stream_done) co_return fail(not_taken(sftp_error(kTimedOut)));
  auto stream = std::move(*stream_done);
  if (!stream) {
    if (is_refused_request(stream.error()) && !client->is_closed()) co_return fail(not_taken(stream.error()));
    co_return fail(stream.error());
  }
  auto session = co_await SftpSession::start(*stream, opts);
  if (!session) co_return fail(not_taken(session.error()));
  co_return *session;
}

}  // namespace sk
