// Our SFTP version 3 client: one session over one SSH channel's byte stream. Requests carry ids;
// a reader task matches every reply to its request, so any number of requests (of any number of
// callers) can be in flight at once. A request that the server leaves unanswered fails on its own
// after the session's request time-out; the session itself stays usable.
//
// The channel's reads and writes are carried out by the SSH connection's owner thread; the client
// waits for them without blocking anything else of the connection, so a stalled server stalls this
// session alone. The session's reader and writer run on a loop of the session's own (OwnLoop).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "files/sftp/wire.hpp"
#include "lib/error.hpp"
#include "lib/name_claims.hpp"
#include "lib/runtime.hpp"
#include "ssh/stream.hpp"

namespace sk {

inline constexpr std::chrono::milliseconds kSftpRequestTimeout{30'000};

struct SftpOptions {
  // A request fails when it has waited this long and no reply to any request came meanwhile (a
  // packet that answers no request is no sign of life).
  std::chrono::milliseconds request_timeout = kSftpRequestTimeout;
};

class SftpCore;      // the session's shared state (session.cpp)
struct SftpPending;  // one request waiting for its reply

// A request that was sent and whose reply can be awaited later (for pipelined transfers).
using SftpTicket = std::shared_ptr<SftpPending>;

class SftpSession {
 public:
  // Sends SSH_FXP_INIT on the stream and waits for SSH_FXP_VERSION (within the request time-out).
  // The error's inner text says why the server did not take the session.
  static Task<Result<std::shared_ptr<SftpSession>>> start(std::shared_ptr<SshStream> stream, SftpOptions opts = {});

  explicit SftpSession(std::shared_ptr<SftpCore> core);
  // Dropping the last reference closes the session.
  ~SftpSession();
  SftpSession(const SftpSession&) = delete;
  SftpSession& operator=(const SftpSession&) = delete;

  // Ends the session: requests in flight and later ones fail, the channel is closed.
  void close();
  bool is_closed() const;

  // One request each; failures are Sftp errors with the server's status text or the client's own.
  // The server's name, invalid UTF-8 replaced; one longer than limits::kServerFolderPathBytes fails.
  Task<Result<std::string>> realpath(std::string path);
  Task<Result<sftp::Attrs>> stat(std::string path);
  Task<Result<sftp::Attrs>> lstat(std::string path);
  // OPENDIR, READDIR until the server's end of list, CLOSE. Names are the server's bytes. A listing
  // that passes its limits (entries, bytes, replies without entries in a row: lib/limits.hpp) fails
  // with the limit's text; each request has the session's request time-out, the whole listing none.
  // `kept_path_bytes`: what the caller keeps with each entry besides it (a listing's folder path),
  // counted in the listing's bytes.
  Task<Result<std::vector<sftp::NameEntry>>> read_dir(std::string path, size_t kept_path_bytes = 0);
  Task<Status> mkdir(std::string path);
  Task<Status> rmdir(std::string path);
  Task<Status> remove(std::string path);
  Task<Status> rename(std::string from, std::string to);
  // SSH_FXP_OPEN with the flags and an empty attribute set; answers the handle.
  Task<Result<std::string>> open(std::string path, uint32_t flags);
  Task<Status> close_handle(std::string handle);
  // CLOSE without waiting for the answer.
  void close_handle_nowait(std::string handle);

  // --- pipelining ---
  // Sends the request at once (queued in order behind the ones sent before).
  SftpTicket send(sftp::PacketWriter request);
  // The reply to a ticket; waits for it.
  static Task<Result<sftp::Packet>> reply(SftpTicket ticket);
  // The reply when it has come; nothing while it is still awaited.
  static std::optional<Result<sftp::Packet>> try_reply(const SftpTicket& ticket);

  // Bytes of file data asked for by READ requests in flight across the session are bounded, so that
  // the replies always fit the channel's buffer and reading never has to pause the channel. A reader
  // takes credit before each request (`force` for its first one, so that none starves) and gives it
  // back with the reply.
  bool take_read_credit(uint32_t bytes, bool force);
  void give_read_credit(uint32_t bytes);

  // Sizes of one READ and one WRITE request: 32 KiB, or, from a server that states its limits
  // (limits@openssh.com), what it takes up to 255 KiB.
  uint32_t read_chunk() const;
  uint32_t write_chunk() const;

  // The remote paths this session's uploads are writing (each one's alone while it runs).
  NameClaims& uploads() { return uploads_; }

  // The session's own loop, on which its reader hands every reply to the request that waits for it.
  // A transfer that runs there takes its replies without a hand-over between threads.
  asio::any_io_executor executor() const;

 private:
  std::shared_ptr<SftpCore> core_;
  NameClaims uploads_;
};

// Helpers for replies: an Sftp error unless the reply is what the request expects.
Status sftp_expect_ok(const Result<sftp::Packet>& reply);
Result<std::string> sftp_expect_handle(const Result<sftp::Packet>& reply);
Result<sftp::Attrs> sftp_expect_attrs(const Result<sftp::Packet>& reply);
// The data of a READ reply; nothing at the server's end of file.
Result<std::optional<std::span<const uint8_t>>> sftp_expect_data(const Result<sftp::Packet>& reply);
// The error of a reply that breaks the protocol.
AppError sftp_malformed_error();

// Opens a session channel on the connection, starts the "sftp" subsystem on it and the client on
// its stream, each step within the request time-out. A server that refuses the subsystem or does not take the client answers the Msg
// "o servidor não aceitou SFTP: " with the reason; a failure of the connection is its Ssh error.
Task<Result<std::shared_ptr<SftpSession>>> sftp_open(std::shared_ptr<SshClient> client, SftpOptions opts = {});

}  // namespace sk
