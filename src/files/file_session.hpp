// The file-browser session behind one file pane, one implementation per protocol, and its registry
// in AppState (`file_sessions`).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "files/ftp/session.hpp"
#include "files/sftp/operations.hpp"
#include "lib/error.hpp"
#include "lib/openings.hpp"
#include "lib/records.hpp"
#include "lib/runtime.hpp"
#include "vault/secret.hpp"

namespace sk {

struct FileSession {
  template <class Impl, class... Args>
  explicit FileSession(std::in_place_type_t<Impl> kind, Args&&... args) : impl(kind, std::forward<Args>(args)...) {}

  std::variant<FtpSession, SftpFileSession> impl;
  // Where its opening came among all openings (Opening::order): a close ends only what was opened
  // before the close came.
  uint64_t opened = 0;
  // The SSH connection files_connect opened for it, disconnected when it closes; none for FTP and
  // for SFTP on a terminal's connection.
  std::shared_ptr<SshClient> own_connection;
};

// The answer of an operation on an id without a session.
inline constexpr const char* kNoFileSessionText = "sessão não encontrada ou já encerrada";

// The session registered under the id: a new reference that keeps it alive for the caller's
// operation, also when the entry is removed meanwhile. An id without one that names a running SSH
// terminal session gets an SFTP session opened on that terminal's connection, registered under the
// id; calls for that id wait for the opening, calls for other ids and closes do not (the file-session
// lock is held for each look-up only), and files_disconnect of the id ends it. "sessão não
// encontrada ou já encerrada" when there is neither, or when a disconnect ended the opening.
Task<Result<std::shared_ptr<FileSession>>> get_file_session(std::string session_id);

// Registers the session under the id unless `cancel` was cancelled first (checked under the
// registry's lock, so that a close finds either the session or a cancelled opening); whether it was
// registered. An older entry is dropped without being closed.
Task<bool> register_file_session(std::string session_id, std::shared_ptr<FileSession> session,
                                 std::shared_ptr<CancelToken> cancel);

// Opens a file session for the saved connection and registers it under the id (FTP: the first
// control connection is made before the registration; a failure registers nothing). `opening`: the
// one registered when the call came (null: registered now); files_disconnect for the id ends it at
// whichever step it is in, with "conexão cancelada".
Task<Status> files_connect(std::string session_id, ConnectionNode connection, std::optional<Secret> secret,
                           std::shared_ptr<Opening> opening = nullptr);

// Removes the id's session and ends it (FTP: end_ftp_session, QUIT when no operation runs, else the
// running operation's connections closed at once; SFTP: the client session closed), then disconnects
// the SSH connection files_connect opened for it. An id without a session changes nothing. Never
// fails. With `before` (the close's OpeningRegistry::mark, its openings cancelled when it came), only
// a session opened before it ends: an opening of the same id that came after the close is not its.
Task<void> remote_fs_close(std::string session_id, std::optional<uint64_t> before = std::nullopt);

// The end of an SSH terminal session: closes the SFTP session registered under its id when that
// session runs on the terminal's own connection, and nothing else (a session that files_connect
// opened under the same id, or one on a later terminal's connection, is not the terminal's).
Task<void> close_terminal_files(std::string session_id, std::shared_ptr<SshClient> connection);

}  // namespace sk
