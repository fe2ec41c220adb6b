// The file browser's operations on a session of any kind; each dispatches to its protocol.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "files/file_session.hpp"
#include "files/remote_entry.hpp"
#include "port/shell.hpp"

namespace sk {

Task<Result<std::string>> remote_home(FileSession& session);
Task<Result<RemoteListing>> remote_list(FileSession& session, std::string path);
Task<Status> remote_mkdir(FileSession& session, std::string path);
// Refuses the root as `from` (refuse_root_path) before anything is sent.
Task<Status> remote_rename(FileSession& session, std::string from, std::string to);
// Refuses the root (refuse_root_path) before anything is sent; folders go with their content.
Task<Status> remote_delete(FileSession& session, std::string path);
// The remote file into `local` through its side file; the byte count. Refused at once while another
// download writes the same target (claim_download_target).
Task<Result<uint64_t>> remote_download(FileSession& session, std::string remote, std::string local, PageChannelPtr progress);
// The local file into `remote_dir` under its own name; the remote path.
Task<Result<std::string>> remote_upload(FileSession& session, std::string local, std::string remote_dir,
                                        PageChannelPtr progress);

}  // namespace sk
