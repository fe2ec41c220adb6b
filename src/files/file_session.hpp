// The file-browser session behind one file pane, one implementation per protocol, and its registry
// in AppState (`file_sessions`).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "files/ftp/session.hpp"
#include "lib/error.hpp"
#include "lib/records.hpp"
#include "lib/runtime.hpp"
#include "vault/secret.hpp"

namespace sk {

struct FileSession {
  template <class Impl, class... Args>
  explicit FileSession(std::in_place_type_t<Impl> kind, Args&&... args) : impl(kind, std::forward<Args>(args)...) {}

  std::variant<FtpSession> impl;
};

// The session registered under the id: a new reference that keeps it alive for the caller's
// operation, also when the entry is removed meanwhile. "sessão não encontrada ou já encerrada"
// when there is none.
Task<Result<std::shared_ptr<FileSession>>> get_file_session(std::string session_id);

// Registers the session under the id; an older entry is dropped without being closed.
Task<void> register_file_session(std::string session_id, std::shared_ptr<FileSession> session);

// Opens a file session for the saved connection and registers it under the id (FTP: the first
// control connection is made before the registration; a failure registers nothing).
Task<Status> files_connect(std::string session_id, ConnectionNode connection, std::optional<Secret> secret);

// Removes the id's session and ends it (FTP: QUIT once the running operation has ended). An id
// without a session changes nothing. Never fails.
Task<void> remote_fs_close(std::string session_id);

}  // namespace sk
