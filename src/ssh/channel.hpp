// One channel of an SSH connection, as the rest of the program holds it: the handle that asks for
// things, and the sink that hears what the server sends. Every operation is carried out by the
// connection's owner thread (owner_thread.hpp).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/error.hpp"
#include "lib/runtime.hpp"

namespace sk {

class SshOwnerThread;  // the owner thread's state (owner_thread.hpp)

// The deadline that bounds the opening of a connection and of its first channel, and the text the
// opening fails with when it passes (the connect time-out's).
struct OpeningDeadline {
  SteadyTime at;
  std::string text;
};

// What arrives on one channel. Called on the connection's owner thread: must return quickly and never
// wait. Events come in the order the server sent them; on_closed comes exactly once and last.
class SshChannelSink {
 public:
  virtual ~SshChannelSink() = default;
  // Channel data (is_stderr: extended data of any type code). Returns how many of the bytes, from the
  // front, the sink took; the rest stays with the connection (the server's window stops growing once
  // enough is held) and is offered again, with anything that arrived since, after SshChannel::resume()
  // or, for a sink with a writable_fd(), once that descriptor can be written.
  virtual size_t on_data(const uint8_t* data, size_t len, bool is_stderr) = 0;
  // A sink that writes what it takes straight to a descriptor of its own (a socket) names it here:
  // while the sink leaves bytes behind, the connection watches it and offers them again as soon as it
  // is writable. -1: the sink is resumed through SshChannel::resume().
  virtual int writable_fd() const { return -1; }
  // The connection has handed over what it read in one go and is about to wait for more: a sink that
  // gathers data into larger pieces passes on what it holds.
  virtual void on_read_pause() {}
  // A sink whose reader says what it has dealt with of what the sink took (a terminal's page: what it
  // has drawn) answers what it took that the reader has not dealt with yet, and the refill point; a
  // channel whose window is shifted (receive_window.hpp) then keeps those bytes inside its window,
  // which opens only as the reader deals with them. nullopt: the window stays as the channel opened.
  struct Undealt {
    uint64_t bytes = 0;
    uint32_t refill = 0;
  };
  virtual std::optional<Undealt> undealt() const { return std::nullopt; }
  virtual void on_exit_status(uint32_t code) { (void)code; }
  virtual void on_eof() {}
  // The connection ended without anyone asking (the server went away, a protocol error, keepalives
  // unanswered): called once, just before on_closed, with the reason.
  virtual void on_connection_lost(const AppError& why) { (void)why; }
  // The channel is gone: closed by the server, closed by us, or ended with the connection.
  virtual void on_closed() = 0;
};

// One open channel of a connection. Safe to use from any thread; every operation is carried out by
// the owner thread in the order it was asked for. Dropping the last handle closes the channel.
class SshChannel {
 public:
  SshChannel(std::shared_ptr<SshOwnerThread> owner, uint64_t id) : owner_(std::move(owner)), id_(id) {}
  ~SshChannel();
  SshChannel(const SshChannel&) = delete;
  SshChannel& operator=(const SshChannel&) = delete;

  // Pseudo-terminal and shell requests: a refusal by the server is not an error (the caller notices
  // it through what the server does next); a failure of the connection is. With `within`, a server
  // that has not answered by its deadline fails the request with its text.
  Task<Status> request_pty(std::string term, uint32_t cols, uint32_t rows, std::optional<OpeningDeadline> within = {});
  Task<Status> request_shell(std::optional<OpeningDeadline> within = {});
  // Command and subsystem requests: a refusal is an error.
  Task<Status> request_exec(std::string command);
  Task<Status> request_subsystem(std::string name);
  // Writes all the bytes as channel data; completes once the connection has taken the last of them.
  // `typed`: they are what the user typed or pasted (a password into a silent prompt, perhaps), and
  // are wiped once the connection has taken them, or the write failed.
  Task<Status> write(std::vector<uint8_t> data, bool typed = false);
  // Fire and forget: the outcome is not reported.
  void window_change(uint32_t cols, uint32_t rows);
  void send_eof();
  void close();
  void resume();
  // The sink's reader has dealt with more of its output (SshChannelSink::undealt): a window that
  // follows it may open now.
  void follow_reader();

 private:
  std::shared_ptr<SshOwnerThread> owner_;
  uint64_t id_;
};

}  // namespace sk
