// The file sessions still being opened by files_connect, and SFTP still being opened on a terminal's
// connection, by session id: remote_fs_close cancels them, as ssh_close cancels an SSH terminal still
// opening.
#pragma once

#include "lib/openings.hpp"

namespace sk {

OpeningRegistry& file_openings();

// Cancels every opening registered under the id.
inline void cancel_file_openings(const std::string& session_id) { file_openings().cancel(session_id); }

}  // namespace sk
