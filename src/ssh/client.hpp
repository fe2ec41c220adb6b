// The system's SSH client connections: opening one (ssh_connect), the shared handle it gives, and
// ending it.
//
// One SSH connection, run by one thread of its own that owns the libssh session (libssh is not
// thread-safe per session). The thread drives libssh in non-blocking mode from a poll loop that also
// watches a wake-up descriptor; everything else posts work to it. A terminal, SFTP sessions and any
// number of forwarded channels share one connection through the handles below.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "lib/error.hpp"
#include "lib/records.hpp"
#include "lib/runtime.hpp"
#include "ssh/channel.hpp"
#include "vault/secret.hpp"

namespace sk {

// The server's window on a channel: libssh's own, or narrowed and following what the sink's reader
// deals with (receive_window.hpp).
enum class ReceiveWindow { Library, Narrowed };

// The shared handle of one authenticated connection (the result of ssh_connect). The connection ends
// with disconnect(), when the server closes it, when keepalives go unanswered, on a protocol error,
// or when the last handle is released.
class SshClient {
 public:
  // `opening`: the deadline of the connect that made it, which also bounds the opening of a terminal on it.
  SshClient(std::shared_ptr<SshOwnerThread> owner, OpeningDeadline opening);
  ~SshClient();
  SshClient(const SshClient&) = delete;
  SshClient& operator=(const SshClient&) = delete;

  // A session channel; with `within`, a server that has not answered the open by its deadline fails it
  // with its text. A terminal's channel asks for the narrowed window (receive_window.hpp).
  Task<Result<std::shared_ptr<SshChannel>>> open_session(std::shared_ptr<SshChannelSink> sink,
                                                         std::optional<OpeningDeadline> within = {},
                                                         ReceiveWindow window = ReceiveWindow::Library);
  // A direct-tcpip channel to host:port on the server's side, naming the local client address.
  Task<Result<std::shared_ptr<SshChannel>>> open_direct_tcpip(std::string host, uint16_t port, std::string orig_host,
                                                              uint16_t orig_port, std::shared_ptr<SshChannelSink> sink);
  // Sends SSH_MSG_DISCONNECT (reason 11, by application) and closes the connection. Returns once the
  // request was handed to the connection; nothing is reported.
  Task<void> disconnect();
  // The connection has ended (for whatever reason).
  bool is_closed() const;

  const std::shared_ptr<SshOwnerThread>& owner() const { return owner_; }
  const OpeningDeadline& opening_deadline() const { return opening_; }

 private:
  std::shared_ptr<SshOwnerThread> owner_;
  OpeningDeadline opening_;
};

// Opens an authenticated connection for the record's `ssh` block: the passed secret merged over the
// stored one, one deadline (max(connectTimeoutSecs, 1) seconds) over name resolution, TCP,
// identification, key exchange and the trust prompt, then one authentication attempt within the same
// deadline moved on by the time the trust prompt waited for the user (the handle's opening_deadline()).
// A cancelled `cancel` ends it at whichever of these steps it is in, with "conexão cancelada".
Task<Result<std::shared_ptr<SshClient>>> ssh_connect(ConnectionNode node, std::optional<Secret> secret,
                                                     std::shared_ptr<CancelToken> cancel = nullptr);

// Hands a disconnect (reason 11, by application) to the connection; never fails, never waits for the
// message to be sent.
Task<void> ssh_disconnect(std::shared_ptr<SshClient> client);
// The same, started on the runtime; the caller does not wait.
void background_disconnect(std::shared_ptr<SshClient> client);

}  // namespace sk
