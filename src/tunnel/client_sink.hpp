// What the server sends on a forwarded channel, written straight to the client's socket by the SSH
// connection's own thread: no hop through the runtime and no copy of ours on the way. While the client
// reads slower than the server sends, the bytes wait with the connection (which stops widening the
// server's window) and go out as soon as the socket takes more.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "lib/error.hpp"
#include "lib/mailbox.hpp"
#include "lib/runtime.hpp"
#include "ssh/channel.hpp"

namespace sk {

class ClientSink final : public SshChannelSink {
 public:
  // Writes through a descriptor of its own for the client socket `fd`, so that the socket stays valid
  // for the connection's thread whatever the forward does with its own.
  static Result<std::shared_ptr<ClientSink>> make(int fd);
  ~ClientSink() override;
  ClientSink(const ClientSink&) = delete;
  ClientSink& operator=(const ClientSink&) = delete;

  // From now on the server's bytes go to the client; until then they wait with the connection (a
  // SOCKS5 reply goes first). Resumes `channel` to offer what waited.
  void start(SshChannel& channel);
  // The forward ends: whatever comes from now on is dropped, and finished() completes.
  void cancel();
  // Completes once the server's end of data (or the channel's end) was passed on as the end of the
  // client's receiving side, or with the error that writing to the client met.
  Task<Status> finished();

  // The connection's thread.
  size_t on_data(const uint8_t* data, size_t len, bool is_stderr) override;
  int writable_fd() const override;
  void on_eof() override { end_sending(); }
  void on_closed() override { end_sending(); }

 private:
  explicit ClientSink(int fd) : fd_(fd) {}
  // Shuts the client's receiving side once, when started (else start() does it), and reports.
  void end_sending();
  void report(Status s);

  const int fd_;
  std::atomic<bool> started_{false};
  std::atomic<bool> dropping_{false};  // cancelled, or writing to the client failed
  std::mutex mutex_;                   // the end of data against start()
  bool end_seen_ = false;
  bool ended_ = false;
  std::atomic<bool> reported_{false};
  std::shared_ptr<Mailbox<Status>> done_ = make_mailbox<Status>();
};

}  // namespace sk
