#include "ssh/stream.hpp"

#include <algorithm>
#include <deque>

#include "lib/mailbox.hpp"
#include "lib/guarded.hpp"

namespace sk {

namespace {
constexpr size_t kHighWater = 4u << 20;  // refuse more while this much is unread
constexpr size_t kLowWater = 1u << 20;   // ask for more again below this
// Pieces from the connection are gathered into chunks of this size, which a reader asking for at
// least as much takes whole.
constexpr size_t kStreamChunk = SshStream::kChunkBytes;
}  // namespace

// Called on the owner thread. The reader is rung only while it waits, once what it asked for is there
// or the connection has handed over its burst (on_read_pause) with what the reader needs to go on:
// not once per piece, nor for each piece of a long message.
class StreamSink final : public SshChannelSink {
 public:
  struct State {
    std::deque<std::vector<uint8_t>> chunks;
    std::vector<uint8_t> spare;  // storage a reader gave back, for the next chunk
    size_t front_offset = 0;
    size_t buffered = 0;
    size_t waiting_for = 0;  // nonzero while the reader waits: the most it asked for
    size_t least = 0;        // and what it needs to go on (at most waiting_for)
    bool ended = false;
    bool paused = false;
  };

  size_t on_data(const uint8_t* data, size_t len, bool is_stderr) override {
    if (is_stderr) return len;  // a subsystem's diagnostics are not part of the stream
    bool taken = false, ring = false;
    state.with([&](State& s) {
      if (s.buffered >= kHighWater) {
        s.paused = true;
        return;
      }
      append(s, data, len);
      taken = true;
      ring = s.waiting_for && s.buffered >= s.waiting_for;
      if (ring) s.waiting_for = 0;
    });
    if (ring) wakeup->ring();
    return taken ? len : 0;
  }
  void on_read_pause() override {
    bool ring = state.with([](State& s) {
      bool r = s.waiting_for && s.buffered >= s.least;
      if (r) s.waiting_for = 0;
      return r;
    });
    if (ring) wakeup->ring();
  }
  void on_eof() override { end(); }
  void on_closed() override { end(); }
  void end() {
    state.with([](State& s) { s.ended = true; });
    wakeup->ring();
  }

  Guarded<State> state;
  std::shared_ptr<Wakeup> wakeup = std::make_shared<Wakeup>();

 private:
  static void append(State& s, const uint8_t* data, size_t len) {
    s.buffered += len;
    if (!s.chunks.empty()) {
      auto& back = s.chunks.back();
      size_t room = std::min(back.capacity(), kStreamChunk) - std::min(back.size(), kStreamChunk);
      size_t n = std::min(room, len);
      back.insert(back.end(), data, data + n);
      data += n;
      len -= n;
    }
    while (len > 0) {
      std::vector<uint8_t> chunk = std::move(s.spare);
      s.spare = {};
      chunk.clear();
      chunk.reserve(kStreamChunk);
      size_t n = std::min(len, kStreamChunk);
      chunk.insert(chunk.end(), data, data + n);
      s.chunks.push_back(std::move(chunk));
      data += n;
      len -= n;
    }
  }
};

SshStream::SshStream(std::shared_ptr<SshClient> client, std::shared_ptr<SshChannel> channel, std::shared_ptr<StreamSink> sink)
    : client_(std::move(client)), channel_(std::move(channel)), sink_(std::move(sink)) {}

SshStream::~SshStream() = default;

Task<Result<std::shared_ptr<SshStream>>> SshStream::open_subsystem(std::shared_ptr<SshClient> client, std::string name) {
  auto sink = std::make_shared<StreamSink>();
  auto opened = co_await client->open_session(sink);
  if (!opened) co_return fail(opened.error());
  std::shared_ptr<SshChannel> channel = *opened;
  auto started = co_await channel->request_subsystem(name);
  if (!started) co_return fail(started.error());
  co_return std::make_shared<SshStream>(std::move(client), std::move(channel), std::move(sink));
}

Task<Status> SshStream::read_some(std::vector<uint8_t>& out, size_t max, size_t least) {
  out.clear();
  for (;;) {
    bool resume = false, ended = false;
    sink_->state.with([&](StreamSink::State& s) {
      // A whole chunk that fits is handed over by swapping storage; the reader's old buffer becomes
      // the next chunk's.
      bool swapped = false;
      if (!s.chunks.empty() && s.front_offset == 0 && s.chunks.front().size() <= max) {
        if (s.spare.capacity() < out.capacity()) s.spare = std::move(out);
        out = std::move(s.chunks.front());
        s.chunks.pop_front();
        s.buffered -= out.size();
        swapped = true;
      }
      while (!swapped && !s.chunks.empty() && out.size() < max) {
        auto& front = s.chunks.front();
        size_t n = std::min(max - out.size(), front.size() - s.front_offset);
        out.insert(out.end(), front.begin() + long(s.front_offset), front.begin() + long(s.front_offset + n));
        s.front_offset += n;
        s.buffered -= n;
        if (s.front_offset == front.size()) {
          s.chunks.pop_front();
          s.front_offset = 0;
        }
      }
      if (s.paused && s.buffered < kLowWater) {
        s.paused = false;
        resume = true;
      }
      ended = s.ended && s.chunks.empty();
      if (out.empty() && !ended && max > 0) {
        s.waiting_for = std::min(max, kStreamChunk);
        s.least = std::clamp<size_t>(least, 1, s.waiting_for);
      }
    });
    if (resume) channel_->resume();
    if (!out.empty() || ended || max == 0) co_return Status{};
    co_await sink_->wakeup->wait();
  }
}

Task<Status> SshStream::write_all(std::vector<uint8_t> data) {
  auto r = co_await channel_->write(std::move(data));
  co_return r;
}

void SshStream::shutdown_write() { channel_->send_eof(); }

void SshStream::close() { channel_->close(); }

}  // namespace sk
