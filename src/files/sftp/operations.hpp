// The file browser's operations on an SFTP session, and the SFTP kind of file session.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "files/remote_entry.hpp"
#include "files/sftp/session.hpp"
#include "port/shell.hpp"
#include "ssh/client.hpp"

namespace sk {

// An SFTP file-browser session: the client session and the SSH connection it runs on (the
// connection is owned by a terminal session, or by the file session for one files_connect made).
struct SftpFileSession {
  SftpFileSession(std::shared_ptr<SftpSession> sftp, std::shared_ptr<SshClient> connection)
      : sftp(std::move(sftp)), connection(std::move(connection)) {}
  std::shared_ptr<SftpSession> sftp;
  std::shared_ptr<SshClient> connection;
};

// Whether a name from the server may stand for an entry of the folder it was listed in: not empty,
// not "." or "..", and without "/" or NUL (a name that is a path would lead out of the folder). A
// "\" is an ordinary character of a Unix name.
bool sftp_entry_name_usable(std::string_view name);

// REALPATH of ".".
Task<Result<std::string>> sftp_home_dir(std::shared_ptr<SftpSession> s);
// REALPATH of the path, then its entries (a STAT for each symbolic link), folders first.
Task<Result<RemoteListing>> sftp_list(std::shared_ptr<SftpSession> s, std::string path);
// LSTAT; a file or link is removed, a folder with everything below it (links never followed),
// one request at a time; the first failure ends it. A walk that passes its limits (depth below the
// path, entries of all its listings: lib/limits.hpp) fails with the limit's text, before any folder
// is removed; the files removed until then stay removed. Each request has the session's request
// time-out; the walk as a whole has none, however long it keeps moving.
Task<Status> sftp_remove_tree(std::shared_ptr<SftpSession> s, std::string path);
// The most a download's copy loop takes at a time: the reply it waits for and those behind it that
// have come already (a slow link still brings one reply at a time), with one hand-over to the local
// file's thread for all of them.
inline constexpr size_t kSftpDownloadChunk = size_t(1) << 20;

// STAT for the size, OPEN for reading, the pipelined read into the side file of `local`, which then
// replaces `local`. The byte count. Runs on the session's own loop, like the upload.
Task<Result<uint64_t>> sftp_fetch(std::shared_ptr<SftpSession> s, std::string remote, std::string local,
                                  PageChannelPtr progress);
// The local file into `remote` (created or truncated) with pipelined writes, then CLOSE. Refused,
// once the local file is open and before anything is asked of the server, with kUploadTargetBusyText
// while another upload of the session writes the same path.
inline constexpr const char* kUploadTargetBusyText = "outro envio ainda está gravando este arquivo no servidor";
Task<Status> sftp_store(std::shared_ptr<SftpSession> s, std::string local, std::string remote, PageChannelPtr progress);

}  // namespace sk
