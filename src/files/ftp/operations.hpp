// The file browser's operations on an FTP session, each inside the session's connection frame. An
// argument with CR, LF or NUL is refused before the connection is taken (nothing is sent).
#pragma once

#include <cstdint>
#include <string>

#include "files/ftp/session.hpp"
#include "files/remote_entry.hpp"
#include "port/shell.hpp"

namespace sk {

// CWD, PWD, then MLSD (when the connection announced it; LIST when the server refuses it) or LIST.
Task<Result<RemoteListing>> ftp_list(FtpSession& session, std::string path);
// MKD (257 or 200).
Task<Status> ftp_mkdir(FtpSession& session, std::string path);
// RNFR (350), then RNTO (250 or 200).
Task<Status> ftp_rename(FtpSession& session, std::string from, std::string to);
// Deletes the path and, for a folder, everything below it (see ftp_remove_tree).
Task<Status> ftp_delete(FtpSession& session, std::string path);
// SIZE, RETR into the side file of `local`, the final reply, then the side file replaces `local`.
Task<Result<uint64_t>> ftp_fetch(FtpSession& session, std::string remote, std::string local, PageChannelPtr progress);
// STOR of the local file at `remote`: the copy, the closing of the data connection, the drain and
// the final reply.
Task<Status> ftp_store(FtpSession& session, std::string local, std::string remote, PageChannelPtr progress);

// The walk of ftp_delete on a lent connection; restartable from its beginning.
Task<Status> ftp_remove_tree(FtpControl& control, std::string path);

// How long an upload waits for the server to close the data connection.
inline constexpr auto ftp_close_wait_timeout = std::chrono::seconds(5);

}  // namespace sk
