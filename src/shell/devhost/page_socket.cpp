#include "shell/devhost/page_socket.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>

#include "lib/limits.hpp"
#include "lib/log.hpp"
#include "lib/secret_string.hpp"
#include "shell/devhost/glib_source.hpp"
#include "shell/glib_ui.hpp"

namespace sk {

namespace {

// Read per turn of the loop before others get theirs.
constexpr size_t kReadPiece = 64u << 10;
constexpr int kReadPiecesPerTurn = 16;
// While this much waits to be written, the page's messages are not read: a page that sends requests
// and does not read their answers cannot make the host queue without end.
constexpr size_t kUnsentBeforeReadingPauses = 16u << 20;
// A written-out front of the buffer bigger than this is cut off while the rest waits.
constexpr size_t kCompactAbove = 1u << 20;
// After its close frame, the host waits this long for the page's before it ends the connection.
constexpr guint kCloseWaitSeconds = 5;

}  // namespace

std::shared_ptr<PageSocket> PageSocket::start(GIOStream* stream, GSocket* socket, Handlers handlers) {
  std::shared_ptr<PageSocket> s(new PageSocket(stream, socket, std::move(handlers)));
  s->self_ = s;
  if (!s->in_ || !s->out_stream_ || !s->socket_) {
    log_notice("devhost: a conexão da página não pode ser lida sem bloquear; encerrada");
    s->finish();
    return s;
  }
  s->watch_readable();
  // What libsoup read past the handshake waits in the stream, where the socket's source cannot see it.
  s->schedule_read();
  return s;
}

PageSocket::PageSocket(GIOStream* stream, GSocket* socket, Handlers handlers)
    : stream_(G_IO_STREAM(g_object_ref(stream))),
      socket_(socket ? G_SOCKET(g_object_ref(socket)) : nullptr),
      handlers_(std::move(handlers)),
      reader_(limits::kBridgeMessageBytes) {
  GInputStream* in = g_io_stream_get_input_stream(stream_);
  GOutputStream* out = g_io_stream_get_output_stream(stream_);
  if (G_IS_POLLABLE_INPUT_STREAM(in) && g_pollable_input_stream_can_poll(G_POLLABLE_INPUT_STREAM(in)))
    in_ = G_POLLABLE_INPUT_STREAM(in);
  if (G_IS_POLLABLE_OUTPUT_STREAM(out) && g_pollable_output_stream_can_poll(G_POLLABLE_OUTPUT_STREAM(out)))
    out_stream_ = G_POLLABLE_OUTPUT_STREAM(out);
  // The host gathers its frames itself: what it writes goes at once.
  if (socket_) (void)g_socket_set_option(socket_, IPPROTO_TCP, TCP_NODELAY, 1, nullptr);
}

PageSocket::~PageSocket() {
  drop_source(read_soon_);
  drop_source(read_source_);
  drop_source(write_source_);
  drop_source(flush_source_);
  drop_source(close_wait_);
  if (socket_) g_object_unref(socket_);
  if (stream_) g_object_unref(stream_);
  drop_output();
}

void PageSocket::send_text(std::string_view text, BacklogShare share) {
  if (state_ != State::open) return;
  reserve_wiped(out_, out_.size() + websocket::frame_header_size(text.size()) + text.size());
  websocket::append_frame(out_, websocket::Opcode::text, text);
  queued(std::move(share));
}

void PageSocket::send_binary(uint32_t channel, const std::vector<uint8_t>& bytes, BacklogShare share) {
  if (state_ != State::open) return;
  const uint64_t payload = 4 + uint64_t(bytes.size());
  reserve_wiped(out_, out_.size() + websocket::frame_header_size(payload) + size_t(payload));
  websocket::append_frame_header(out_, websocket::Opcode::binary, payload);
  for (int i = 0; i < 4; ++i) out_.push_back(char(uint8_t(channel >> (8 * i))));
  out_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  queued(std::move(share));
}

// The message just appended ends where everything queued so far ends.
void PageSocket::queued(BacklogShare share) {
  shares_.emplace_back(written_ + unsent(), std::move(share));
  schedule_flush();
}

void PageSocket::close(uint16_t code, std::string_view reason) {
  if (state_ != State::open) return;
  queue_close(code, reason);
}

void PageSocket::queue_close(uint16_t code, std::string_view reason) {
  reserve_wiped(out_, out_.size() + 2 + 125);
  if (code == websocket::kCloseNoStatus) websocket::append_frame(out_, websocket::Opcode::close, {});
  else websocket::append_close_frame(out_, code, reason);
  close_sent_ = true;
  begin_closing();
  schedule_flush();
}

void PageSocket::begin_closing() {
  if (state_ != State::open) return;
  state_ = State::closing;
  close_wait_ = g_timeout_source_new_seconds(kCloseWaitSeconds);
  g_source_set_callback(close_wait_, &PageSocket::close_wait_over, this, nullptr);
  g_source_attach(close_wait_, nullptr);
  if (!std::exchange(gone_told_, true) && handlers_.on_gone) handlers_.on_gone();
}

gboolean PageSocket::close_wait_over(gpointer p) {
  auto* s = static_cast<PageSocket*>(p);
  auto keep = s->shared_from_this();
  s->finish();
  return G_SOURCE_REMOVE;
}

// Queued work of this turn runs before the flush: what the queue's batch wrote leaves in one write.
void PageSocket::schedule_flush() {
  if (write_source_ || flush_source_ || state_ == State::done) return;
  flush_source_ = g_idle_source_new();
  g_source_set_priority(flush_source_, GlibUiLoop::kDrainPriority);
  g_source_set_callback(flush_source_, &PageSocket::flush_now, this, nullptr);
  g_source_attach(flush_source_, nullptr);
}

gboolean PageSocket::flush_now(gpointer p) {
  auto* s = static_cast<PageSocket*>(p);
  auto keep = s->shared_from_this();
  s->flush();
  return G_SOURCE_REMOVE;
}

gboolean PageSocket::writable(GSocket*, GIOCondition, gpointer p) {
  auto* s = static_cast<PageSocket*>(p);
  auto keep = s->shared_from_this();
  drop_source(s->write_source_);
  s->flush();
  return G_SOURCE_REMOVE;
}

void PageSocket::flush() {
  if (state_ == State::done) return;
  drop_source(flush_source_);  // this is the turn's flush
  while (unsent() > 0) {
    GError* error = nullptr;
    gssize n = g_pollable_output_stream_write_nonblocking(out_stream_, out_.data() + out_sent_, unsent(), nullptr,
                                                          &error);
    if (n < 0) {
      bool later = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
      g_error_free(error);
      if (!later) {
        finish();
        return;
      }
      write_source_ = watch(G_IO_OUT, &PageSocket::writable);
      break;
    }
    out_sent_ += size_t(n);
    written_ += uint64_t(n);
  }
  // What was written goes from the buffer wiped (answers may carry secrets); the room past the
  // bytes in use holds nothing, since every byte that leaves is wiped.
  if (unsent() == 0) {
    drop_output();
  } else if (out_sent_ > kCompactAbove && out_sent_ > out_.size() / 2) {
    const size_t before = out_.size();
    out_.erase(0, out_sent_);
    wipe_bytes(out_.data() + out_.size(), before - out_.size());
    out_sent_ = 0;
  }
  // The page has these messages now (as far as the host can know): their shares go, after the
  // bookkeeping above, since a dropped share may wake a sender at once.
  std::vector<BacklogShare> taken;
  while (!shares_.empty() && shares_.front().first <= written_) {
    taken.push_back(std::move(shares_.front().second));
    shares_.pop_front();
  }
  if (unsent() == 0 && close_sent_ && !write_shut_) {
    write_shut_ = true;
    if (socket_) (void)g_socket_shutdown(socket_, FALSE, TRUE, nullptr);
    if (peer_closed_) {
      finish();
      return;
    }
  }
  if (!read_source_ && !held_ && state_ != State::done && unsent() <= kUnsentBeforeReadingPauses) watch_readable();
}

// The socket's own source, one source on its descriptor: GLib takes a source that may not recurse
// (and each of its children) out of its poll while it runs and puts it back after, waking the loop
// each time, once more for every message from the page. A read inside a read is refused by
// read_some() instead.
GSource* PageSocket::watch(GIOCondition condition, gboolean (*fn)(GSocket*, GIOCondition, gpointer)) {
  GSource* source = g_socket_create_source(socket_, condition, nullptr);
  g_source_set_can_recurse(source, TRUE);
  g_source_set_callback(source, G_SOURCE_FUNC(fn), this, nullptr);
  g_source_attach(source, nullptr);
  return source;
}

void PageSocket::watch_readable() {
  if (read_source_ || state_ == State::done) return;
  read_source_ = watch(G_IO_IN, &PageSocket::readable);
}

gboolean PageSocket::read_soon(gpointer p) {
  auto* s = static_cast<PageSocket*>(p);
  auto keep = s->shared_from_this();
  drop_source(s->read_soon_);
  s->read_some();
  return G_SOURCE_REMOVE;
}

gboolean PageSocket::readable(GSocket*, GIOCondition, gpointer p) {
  auto* s = static_cast<PageSocket*>(p);
  auto keep = s->shared_from_this();
  s->read_some();
  return G_SOURCE_CONTINUE;  // a source the reading ended is destroyed already
}

void PageSocket::drop_output() {
  wipe_bytes(out_.data(), out_.size());
  out_.clear();
  out_sent_ = 0;
  if (out_.capacity() > kUnsentBeforeReadingPauses) std::string().swap(out_);
}

void PageSocket::read_some() {
  if (reading_) return;  // a loop run inside the handling of a message
  reading_ = true;
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{reading_};
  // The page's bytes as read (its messages masked, which hides nothing): wiped once the reader took them.
  char buf[kReadPiece];
  struct WipedBuffer {
    char* data;
    size_t used = 0;
    ~WipedBuffer() { wipe_bytes(data, used); }
  } wiped{buf};
  // Messages read before and held back go first.
  bool go_on = handle_events();
  for (int round = 0; go_on && round < kReadPiecesPerTurn && state_ != State::done; ++round) {
    if (unsent() > kUnsentBeforeReadingPauses) {
      drop_source(read_source_);  // read again once the output is written
      break;
    }
    GError* error = nullptr;
    gssize n = g_pollable_input_stream_read_nonblocking(in_, buf, sizeof buf, nullptr, &error);
    if (n < 0) {
      bool later = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
      g_error_free(error);
      if (!later) finish();
      break;
    }
    if (n == 0) {
      finish();
      break;
    }
    wiped.used = std::max(wiped.used, size_t(n));
    if (!discard_input_ && !reader_.finished()) {
      events_.clear();
      next_event_ = 0;
      reader_.feed(std::string_view(buf, size_t(n)), events_);
      if (!handle_events()) break;
    }
    // A short read took what had come: more wakes the source again, without a read that finds nothing.
    if (size_t(n) < sizeof buf) break;
  }
  // The answers of what was read leave together.
  if (state_ != State::done && unsent() > 0 && !write_source_) flush();
  if (!read_source_ && !held_ && state_ != State::done && unsent() <= kUnsentBeforeReadingPauses) watch_readable();
}

bool PageSocket::handle_events() {
  while (next_event_ < events_.size() && state_ != State::done) {
    if (events_[next_event_].kind == websocket::Event::Kind::text && state_ == State::open && input_held())
      return false;
    handle(events_[next_event_++]);
  }
  if (next_event_ == events_.size()) {
    events_.clear();
    next_event_ = 0;
  }
  return state_ != State::done;
}

// The host cannot take more from the page now: nothing is read until it resumes the page.
bool PageSocket::input_held() {
  if (held_) return true;
  if (!handlers_.held) return false;
  std::weak_ptr<PageSocket> weak = weak_from_this();
  held_ = handlers_.held([weak] {
    if (auto s = weak.lock()) s->resume_reading();
  });
  if (held_) drop_source(read_source_);
  return held_;
}

void PageSocket::resume_reading() {
  if (!held_ || state_ == State::done) return;
  held_ = false;
  // From the loop, not inside whatever dropped the hold: the held messages first, then the socket.
  schedule_read();
}

void PageSocket::schedule_read() {
  if (read_soon_ || state_ == State::done) return;
  read_soon_ = g_idle_source_new();
  g_source_set_callback(read_soon_, &PageSocket::read_soon, this, nullptr);
  g_source_attach(read_soon_, nullptr);
}

void PageSocket::handle(websocket::Event& e) {
  using Kind = websocket::Event::Kind;
  switch (e.kind) {
    case Kind::text:
      if (state_ == State::open && handlers_.on_text) handlers_.on_text(e.data);
      return;
    case Kind::binary:  // the page sends text only
    case Kind::pong: return;
    case Kind::ping:
      if (state_ != State::open) return;
      reserve_wiped(out_, out_.size() + websocket::frame_header_size(e.data.size()) + e.data.size());
      websocket::append_frame(out_, websocket::Opcode::pong, e.data);
      schedule_flush();
      return;
    case Kind::close:
      peer_closed_ = true;
      if (!close_sent_) {
        // The page's code is echoed; a close without one is answered without one.
        queue_close(e.code, {});
      } else if (unsent() == 0) {
        finish();
      }
      return;
    case Kind::fail:
      log_notice("devhost: conexão da página fechada: " + e.data);
      discard_input_ = true;
      if (!close_sent_) queue_close(e.code, e.data);
      return;
  }
}

void PageSocket::finish() {
  if (state_ == State::done) return;
  auto keep = std::move(self_);
  state_ = State::done;
  drop_source(read_soon_);
  drop_source(read_source_);
  drop_source(write_source_);
  drop_source(flush_source_);
  drop_source(close_wait_);
  g_io_stream_close(stream_, nullptr, nullptr);
  // Nothing more reaches the page: every share goes.
  auto shares = std::move(shares_);
  shares_.clear();
  drop_output();
  events_.clear();  // unhandled messages, wiped
  next_event_ = 0;
  if (!std::exchange(gone_told_, true) && handlers_.on_gone) handlers_.on_gone();
  shares.clear();
}

}  // namespace sk
