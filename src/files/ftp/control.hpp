// One FTP control connection (RFC 959, with AUTH TLS of RFC 4217 and FEAT of RFC 2389): commands and
// their replies, and the data connections of transfers (PASV or PORT, never EPSV).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "files/ftp/open_connections.hpp"
#include "files/ftp/reply.hpp"
#include "files/ftp/stream.hpp"
#include "lib/error.hpp"
#include "lib/runtime.hpp"
#include "lib/secret_string.hpp"

namespace sk {

enum class DataMode { Passive, Active };

// CR, LF and NUL are never sent inside a command: InvalidArgument before anything goes out.
Status check_command_text(std::string_view text);

class FtpControl {
 public:
  // `host` is the configured host, the server name of every TLS handshake. The control connection
  // and every data connection are watched by `open` (none when null): its end closes them.
  FtpControl(std::unique_ptr<FtpStream> stream, std::string host, std::shared_ptr<FtpOpenConnections> open = nullptr);
  ~FtpControl();

  // The server's greeting: 220 (after a 120, if the server sends one first).
  Task<Status> read_greeting();
  // AUTH TLS (234), the handshake on this connection, then PBSZ 0 and PROT P (200 each).
  Task<Status> upgrade_tls(std::shared_ptr<FtpsConfig> config);
  // The handshake of implicit TLS on this connection, before the greeting.
  Task<Status> start_implicit_tls(std::shared_ptr<FtpsConfig> config);
  // PBSZ 0 and PROT P: data connections under TLS too.
  Task<Status> protect_data();

  // Sends `verb` (and " " + `arg` when not empty); the reply must carry one of the accepted codes
  // (`b` 0: only `a`), else UnexpectedReply.
  Task<Result<FtpReply>> command(std::string verb, std::string arg, uint16_t a, uint16_t b = 0);

  // USER (230, or 331 then PASS with 230).
  Task<Status> login(std::string user, SecretString password);
  // FEAT: the names (first words) of the feature lines.
  Task<Result<std::vector<std::string>>> feat();
  // PWD: the path of the 257 reply (quoted_path); one longer than limits::kServerFolderPathBytes
  // fails (ftp_stopped).
  Task<Result<std::string>> pwd();
  // SIZE: the number of a 213 reply.
  Task<Result<uint64_t>> size(std::string path);
  // QUIT, its reply awaited and ignored.
  Task<void> quit();
  // Returns once the server has closed the connection (or it failed) while no command is under way;
  // the wait is ended by cancelling it. Bytes the server sends unasked meanwhile (a late TLS session
  // ticket) are left where they are.
  Task<void> until_server_leaves();

  // Opens the data connection in the connection's mode, sends the command and takes its preliminary
  // reply (125 or 150); on FTPS the data connection then does its TLS handshake. The final reply is
  // left for finish_transfer(). Every reply is awaited for the reply time limit at most, the data
  // connection's handshake for the data time limit: past it the operation fails as on a lost
  // connection.
  Task<Result<std::unique_ptr<FtpStream>>> open_transfer(std::string verb, std::string arg);
  // The final reply of a transfer: 226 or 250.
  Task<Status> finish_transfer();
  // A transfer given up without its final reply: the reply is read (and ignored, unless it is 421)
  // before the next command.
  void abandon_transfer() { final_reply_pending_ = true; }

  void set_data_mode(DataMode m) { mode_ = m; }
  DataMode data_mode() const { return mode_; }
  bool secured() const { return stream_->secured(); }
  void close() { stream_->close(); }
  // An operation on `ex` (its strand) takes the connection: the close at the session's end runs there,
  // between the operation's own steps. Every user of the connection calls it before its first command.
  void use_from(asio::any_io_executor ex) { stream_->use_from(std::move(ex)); }
  // The session this connection works for has ended: no data connection is opened any more.
  bool session_ended() const { return open_ && open_->ended(); }

 private:
  Task<Result<FtpReply>> read_reply();
  Task<Status> send_line(const std::string& line);
  Task<Status> settle_pending_reply();
  Task<Result<std::unique_ptr<FtpStream>>> connect_passive();
  Task<Result<std::unique_ptr<FtpStream>>> accept_active(asio::ip::tcp::acceptor& acceptor);

  std::unique_ptr<FtpStream> stream_;
  std::string host_;
  std::shared_ptr<FtpOpenConnections> open_;
  std::shared_ptr<FtpsConfig> tls_;  // set once the data connections are to be protected
  bool protect_data_ = false;
  DataMode mode_ = DataMode::Passive;
  bool final_reply_pending_ = false;
  std::string inbuf_;
};

// How long a data connection may take to be made: connected (passive) or accepted (active).
inline constexpr auto kDataConnectLimit = std::chrono::seconds(60);

}  // namespace sk
