// The file browser's command group: files_connect, files_disconnect and the sftp_* commands that
// serve every kind of file session.
#pragma once

#include "dispatch/dispatcher.hpp"

namespace sk {

// Also lets the end of an SSH terminal session close the file session of its id.
void register_files_commands(Dispatcher& d);

}  // namespace sk
