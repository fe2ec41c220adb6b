// The page's WebSocket once the handshake is done: the host frames it itself, so that it knows when
// the page took a message. What the page is sent goes into one output buffer, written without
// blocking when the socket takes it (all that was queued in one turn of the loop in one write); each
// message's backlog share is dropped once the kernel accepted the message's last byte. A page that
// does not read therefore holds its senders back. Interface thread only.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/backlog.hpp"
#include "shell/devhost/websocket_frames.hpp"

namespace sk {

class PageSocket : public std::enable_shared_from_this<PageSocket> {
 public:
  struct Handlers {
    std::function<void(std::string_view text)> on_text;  // a text message from the page
    std::function<void()> on_gone;  // once: the page takes no more messages (closing, or the connection broke)
    // Asked before each text message is handled: true when the page's messages must wait unread for
    // now; `resume` is then to run on the interface thread once they may go on. Null: never.
    std::function<bool(std::function<void()> resume)> held;
  };

  // Takes over the upgraded connection (`socket` is its socket, watched for reading and writing) and
  // starts reading. The object keeps itself alive until the connection is closed.
  static std::shared_ptr<PageSocket> start(GIOStream* stream, GSocket* socket, Handlers handlers);
  ~PageSocket();
  PageSocket(const PageSocket&) = delete;
  PageSocket& operator=(const PageSocket&) = delete;

  // Queue one message; dropped (with its share) once the page is gone.
  void send_text(std::string_view text, BacklogShare share);
  // A byte message of a channel: a binary frame of the channel id (4 bytes, little-endian) and the bytes.
  void send_binary(uint32_t channel, const std::vector<uint8_t>& bytes, BacklogShare share);
  // The closing handshake: what was queued goes out, then the close frame; the connection ends when
  // the page answers it, or after a few seconds.
  void close(uint16_t code, std::string_view reason);

 private:
  PageSocket(GIOStream* stream, GSocket* socket, Handlers handlers);
  static gboolean readable(GSocket*, GIOCondition, gpointer self);
  static gboolean writable(GSocket*, GIOCondition, gpointer self);
  static gboolean read_soon(gpointer self);
  static gboolean flush_now(gpointer self);
  static gboolean close_wait_over(gpointer self);

  void read_some();
  // Handles the events read and not handled yet; false when they wait (held) or the connection ended.
  bool handle_events();
  bool input_held();
  void resume_reading();
  void schedule_read();
  void handle(websocket::Event& e);
  void queued(BacklogShare share);
  void schedule_flush();
  void flush();
  GSource* watch(GIOCondition condition, gboolean (*fn)(GSocket*, GIOCondition, gpointer));
  void watch_readable();
  // Queues our close frame (none with a code when `code` is "no status") and starts closing.
  void queue_close(uint16_t code, std::string_view reason);
  void begin_closing();
  // Ends the connection: closes the stream, drops every share, tells the host once.
  void finish();
  size_t unsent() const { return out_.size() - out_sent_; }
  // Empties the output buffer, its bytes wiped.
  void drop_output();

  GIOStream* stream_ = nullptr;
  GSocket* socket_ = nullptr;
  GPollableInputStream* in_ = nullptr;
  GPollableOutputStream* out_stream_ = nullptr;
  Handlers handlers_;
  websocket::FrameReader reader_;
  std::vector<websocket::Event> events_;
  size_t next_event_ = 0;  // the first of events_ not handled yet
  bool held_ = false;      // the page's messages wait until the host resumes them

  GSource* read_soon_ = nullptr;  // a read from the loop: the bytes that came with the handshake, held messages
  GSource* read_source_ = nullptr;
  GSource* write_source_ = nullptr;  // waiting for room in the socket
  GSource* flush_source_ = nullptr;  // the flush at the end of this turn
  GSource* close_wait_ = nullptr;

  // Output: bytes written so far (counted from the start), and the shares of the messages not fully
  // written, each with the count its last byte takes `written_` to. Grown and emptied wiped (answers
  // may carry secrets).
  std::string out_;
  size_t out_sent_ = 0;
  uint64_t written_ = 0;
  std::deque<std::pair<uint64_t, BacklogShare>> shares_;

  enum class State { open, closing, done };
  State state_ = State::open;
  bool close_sent_ = false;
  bool peer_closed_ = false;
  bool discard_input_ = false;  // after a protocol error: what follows cannot be read
  bool write_shut_ = false;
  bool gone_told_ = false;
  bool reading_ = false;
  std::shared_ptr<PageSocket> self_;
};

}  // namespace sk
