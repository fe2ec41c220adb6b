// One SSH connection, run by one thread of its own that owns the libssh session (libssh is not
// thread-safe per session). The thread drives libssh in non-blocking mode from a poll loop that also
// watches a wake-up descriptor; everything else posts work to it. A terminal, SFTP sessions and any
// number of forwarded channels share one connection through the handles below.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/error.hpp"
#include "lib/runtime.hpp"

namespace sk {

class SshConnection;  // the owner thread's state (client.cpp)

// What arrives on one channel. Called on the connection's owner thread: must return quickly and never
// wait. Events come in the order the server sent them; on_closed comes exactly once and last.
class ChannelSink {
 public:
  virtual ~ChannelSink() = default;
  // Channel data (is_stderr: extended data of any type code). Return false to refuse the bytes for
  // now: they stay with the connection (the server's window stops growing once enough is held) and
  // are offered again, with anything that arrived since, after SshChannel::resume().
  virtual bool on_data(const uint8_t* data, size_t len, bool is_stderr) = 0;
  virtual void on_exit_status(uint32_t code) { (void)code; }
  virtual void on_eof() {}
  // The channel is gone: closed by the server, closed by us, or ended with the connection.
  virtual void on_closed() = 0;
};

// One open channel of a connection. Safe to use from any thread; every operation is carried out by
// the owner thread in the order it was asked for. Dropping the last handle closes the channel.
class SshChannel {
 public:
  SshChannel(std::shared_ptr<SshConnection> conn, uint64_t id) : conn_(std::move(conn)), id_(id) {}
  ~SshChannel();
  SshChannel(const SshChannel&) = delete;
  SshChannel& operator=(const SshChannel&) = delete;

  // Pseudo-terminal and shell requests: a refusal by the server is not an error (the caller notices
  // it through what the server does next); a failure of the connection is.
  Task<Status> request_pty(std::string term, uint32_t cols, uint32_t rows);
  Task<Status> request_shell();
  // Command and subsystem requests: a refusal is an error.
  Task<Status> request_exec(std::string command);
  Task<Status> request_subsystem(std::string name);
  // Writes all the bytes as channel data; completes once the connection has taken the last of them.
  Task<Status> write(std::vector<uint8_t> data);
  // Fire and forget: the outcome is not reported.
  void window_change(uint32_t cols, uint32_t rows);
  void send_eof();
  void close();
  void resume();

 private:
  std::shared_ptr<SshConnection> conn_;
  uint64_t id_;
};

// The shared handle of one authenticated connection (the result of ssh_connect). The connection ends
// with disconnect(), when the server closes it, when keepalives go unanswered, on a protocol error,
// or when the last handle is released.
class SshClient {
 public:
  explicit SshClient(std::shared_ptr<SshConnection> conn);
  ~SshClient();
  SshClient(const SshClient&) = delete;
  SshClient& operator=(const SshClient&) = delete;

  Task<Result<std::shared_ptr<SshChannel>>> open_session(std::shared_ptr<ChannelSink> sink);
  // A direct-tcpip channel to host:port on the server's side, naming the local client address.
  Task<Result<std::shared_ptr<SshChannel>>> open_direct_tcpip(std::string host, uint16_t port, std::string orig_host,
                                                              uint16_t orig_port, std::shared_ptr<ChannelSink> sink);
  // Sends SSH_MSG_DISCONNECT (reason 11, by application) and closes the connection. Returns once the
  // request was handed to the connection; nothing is reported.
  Task<void> disconnect();
  // The connection has ended (for whatever reason).
  bool is_closed() const;

  const std::shared_ptr<SshConnection>& connection() const { return conn_; }

 private:
  std::shared_ptr<SshConnection> conn_;
};

}  // namespace sk
