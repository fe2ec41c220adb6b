// The owner thread of one SSH connection and the way work reaches it. Internal to src/ssh.
//
// The thread owns the libssh session (libssh is not thread-safe per session) and drives it in
// non-blocking mode from a poll loop that also watches a wake-up descriptor. Every other thread hands
// it steps through post() or call(); only steps and the loop itself touch the session and the
// channel table.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>  // ssh_send_keepalive

#include "lib/error.hpp"
#include "lib/guarded.hpp"
#include "lib/mailbox.hpp"
#include "lib/runtime.hpp"
#include "lib/thread_role.hpp"
#include "ssh/channel.hpp"
#include "ssh/receive_window.hpp"

namespace sk {

// The owner thread's record of one channel.
struct SshChannelState {
  class SshOwnerThread* owner = nullptr;
  uint64_t id = 0;
  ssh_channel ch = nullptr;
  ssh_channel_callbacks_struct callbacks{};
  std::shared_ptr<SshChannelSink> sink;
  bool remote_closed = false;  // the server's CHANNEL_CLOSE arrived
  bool refused = false;        // the sink refused data; waiting for resume()
  std::vector<uint8_t> held;   // bytes read out of libssh that the sink refused
  bool held_stderr = false;
  size_t window = kLibsshChannelWindow;  // the server's window on the channel (receive_window.hpp)
  // A shifted window (receive_window.hpp): it follows what the sink's reader deals with
  // (SshChannelSink::undealt), and whatever the sink refuses is taken out of libssh into `held` at
  // once, so that everything read is inside the shift.
  std::optional<WindowShift> shift;
  bool eof_delivered = false;  // on_eof delivered: the server's EOF, once everything before it was taken
  bool closed = false;         // on_closed delivered
  bool handle_dropped = false;
  int watched_fd = -1;         // the sink's descriptor, watched for writability while it left bytes behind
};

// Once a sink has refused, what libssh still buffers of the channel is taken into `held` (through
// `buf`, one read() at a time) until it holds one `window`: each read widens the server's window again
// whatever libssh still buffers, so what it buffers is taken rather than left to grow; but a server
// that keeps pace with the reads would keep them going without end, so past one window the rest stays
// with libssh (which then widens nothing until it is read).
void hold_buffered_data(std::vector<uint8_t>& held, std::vector<uint8_t>& buf, size_t window,
                        const std::function<int(uint8_t* into, uint32_t most)>& read);

class SshOwnerThread : public std::enable_shared_from_this<SshOwnerThread> {
 public:
  // A unit of work for the owner thread: run() is called once per turn of the loop until it returns
  // true; abandon() is called instead when the connection ends first. Steps of one channel (chan != 0)
  // run one after the other, in the order posted.
  struct Step {
    virtual ~Step() = default;
    virtual bool run(SshOwnerThread& c) = 0;
    virtual void abandon(const AppError& why) = 0;
    uint64_t chan = 0;
  };

  // Takes over `fd` (a connected TCP socket). `peer` is the numeric address, given to libssh as its
  // host name so that nothing of the configured text is interpreted.
  static Result<std::shared_ptr<SshOwnerThread>> create(int fd, const std::string& peer, uint32_t keepalive_secs);
  ~SshOwnerThread();

  // Starts the owner thread (once).
  void start();
  // Hands a step to the owner thread; when the connection has ended the step is abandoned at once.
  void post(std::unique_ptr<Step> step);
  // Hands fn to the owner thread as a step that runs once; nothing is reported, and nothing happens
  // when the connection has ended.
  void post(uint64_t chan, std::function<void(SshOwnerThread&)> fn);

  // Runs fn on the owner thread after each turn until it gives a value; `gone` gives the value when the
  // connection ends first.
  template <class T>
  Task<T> call(std::function<std::optional<T>(SshOwnerThread&)> fn, std::function<T(const AppError&)> gone,
               uint64_t chan = 0);

  // Ends the connection: with SSH_MSG_DISCONNECT (reason 11) when `polite`, else by closing the socket.
  // Steps posted before it run first.
  void shutdown(bool polite);
  bool ended() const { return ended_.load(); }

  // Keepalive probes opened and not yet freed, over every connection of the process (for tests).
  static size_t keepalive_probes_open();

  // --- owner thread only (checked: a call on another thread is a fatal error) ---
  ssh_session session() const {
    role_.assert_here();
    return session_;
  }
  // The library's current error as an Ssh error.
  AppError library_error() const;
  // One step of ssh_connect (identification and key exchange).
  int connect_step();
  // From now on the loop runs libssh's event poller.
  void set_established();
  // The login succeeded: from now on the loop sends keepalives (before it, the server takes nothing
  // but the login's own messages: a global request there is a protocol error to some servers).
  void set_authenticated();
  // Asks the loop to wake by then even when nothing happens.
  void wake_at(SteadyTime t);
  // Registers an open channel; `shift`: its window's, when shifted (receive_window.hpp).
  uint64_t add_channel(ssh_channel ch, std::shared_ptr<SshChannelSink> sink, std::optional<WindowShift> shift = {});
  SshChannelState* channel(uint64_t id);
  void drop_channel_handle(uint64_t id);
  void deliver_held(SshChannelState& st);
  // Moves a shifted window's shift to what the sink's reader has not dealt with yet, and when libssh
  // would now widen the window and nothing waits to be taken, lets it (libssh widens only as it is
  // read).
  void follow_reader(SshChannelState& st);
  static void set_shift(SshChannelState& st);
  // A sink took less than it was offered: when it writes to a descriptor of its own, that descriptor
  // is watched, and the rest is offered again once it is writable.
  void watch_writable(SshChannelState& st);
  // Hands the sink the server's EOF once every byte before it has been taken (by then libssh holds
  // nothing more of the channel); an EOF that came while bytes waited is handed over after them.
  static void deliver_eof_if_drained(SshChannelState& st);

 private:
  SshOwnerThread() = default;
  void thread_main();
  void run_steps();
  void sweep_channels(bool connection_gone);
  void pause_channels();
  void unwatch_writable(SshChannelState& st);
  // Offers the held bytes again to the sinks whose descriptors turned writable during the last poll.
  void serve_writable();
  // The poller's callback for a watched descriptor: notes the channel for serve_writable().
  static int writable_callback(int fd, int revents, void* userdata);
  void keepalive_turn();
  // One keepalive request: the global keepalive@openssh.com while libssh can send it, else a probe.
  void send_keepalive();
  void send_keepalive_probe();
  void free_keepalive_probe();
  void wait_turn();
  void finish();
  bool alive() const;
  AppError lost_connection_error() const;

  // Frees the poller and the libssh session (once), then closes the connected socket.
  void release_session();
  // Closes the connected socket while it is still ours (socket_fd_ is dropped once libssh has closed
  // it), so that a number libssh closed, and somebody took since, is never closed twice (nor looked
  // at: that would race with its new owner).
  void close_socket();
  // Whether libssh's socket still holds our descriptor, from libssh's own record of it (ssh_get_fd):
  // the descriptor from the first connect step on, until libssh closes it (on a server's DISCONNECT,
  // a socket error, an error of the connection's set-up, ssh_silent_disconnect), which clears the
  // record. ssh_disconnect sends its message and clears the record without closing a descriptor
  // given through the options (libssh 0.10 on): that one stays ours. Read before each call that ends
  // the connection, since every one of them clears the record.
  bool library_holds_socket() const;

  ssh_session session_ = nullptr;
  ssh_event event_ = nullptr;
  int wake_fd_ = -1;
  int socket_fd_ = -1;  // the connected socket (ours to close, see close_socket()), until it is closed
  bool socket_handed_over_ = false;   // a connect step ran: libssh's socket holds the descriptor
  std::atomic<bool> started_{false};
  std::atomic<bool> ended_{false};
  mutable ThreadRole role_{"SSH owner thread"};

  Guarded<std::deque<std::unique_ptr<Step>>> inbox_;
  // Owner thread only.
  std::deque<std::unique_ptr<Step>> pending_;
  std::map<uint64_t, std::unique_ptr<SshChannelState>> channels_;
  std::vector<uint64_t> writable_;       // channels whose watched descriptor turned writable
  std::vector<uint8_t> read_buffer_;     // what deliver_held reads out of the library into
  uint64_t next_channel_ = 1;
  std::optional<SteadyTime> wake_at_;
  bool established_ = false;
  bool authenticated_ = false;
  bool stop_ = false;
  bool polite_stop_ = false;
  std::optional<AppError> end_reason_;  // why the connection ended when nobody asked it to
  uint32_t keepalive_secs_ = 0;
  SteadyTime next_keepalive_{};
  int missed_keepalives_ = 0;
  bool keepalive_outstanding_ = false;
  // The open of a channel of a type no server accepts from a client: the keepalive sent when libssh
  // still holds an unanswered global request (see send_keepalive()); null when none is outstanding.
  ssh_channel keepalive_probe_ = nullptr;
  uint64_t seen_packets_ = 0;
  ssh_counter_struct packet_counts_{};  // packets libssh has read and written
};

template <class T>
Task<T> SshOwnerThread::call(std::function<std::optional<T>(SshOwnerThread&)> fn,
                             std::function<T(const AppError&)> gone, uint64_t chan) {
  auto out = make_mailbox<T>();
  struct CallStep final : Step {
    std::function<std::optional<T>(SshOwnerThread&)> fn;
    std::function<T(const AppError&)> gone;
    std::shared_ptr<Mailbox<T>> out;
    bool run(SshOwnerThread& c) override {
      auto v = fn(c);
      if (!v) return false;
      out->push(std::move(*v));
      return true;
    }
    void abandon(const AppError& why) override { out->push(gone(why)); }
  };
  auto step = std::make_unique<CallStep>();
  step->fn = std::move(fn);
  step->gone = std::move(gone);
  step->out = out;
  step->chan = chan;
  post(std::move(step));
  auto v = co_await out->pop();  // the step either runs or is abandoned: a value always comes
  co_return std::move(*v);
}

// Limits after which the client itself starts a key re-exchange, for connections made from then on;
// zero keeps the library's own (the cipher's safe volume). Tests lower them to see re-exchanges that
// we start.
void set_client_rekey_limits(uint64_t bytes, uint32_t seconds);

// "a conexão SSH foi encerrada" as the Ssh error used when work meets an ended connection.
AppError connection_gone_error();

}  // namespace sk
