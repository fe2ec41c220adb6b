// The start-up hook as the programs run it: once, on the interface thread, ending the process when
// it fails.
#pragma once

#include "lib/source_location.hpp"
#include "port/shell.hpp"

namespace sk {

// Runs the start-up hook for `shell` on the calling thread. A failure, or a fatal error inside the
// hook, ends the process with code 101 and the text the shell reports (recorded at `loc`).
void run_setup_or_exit(Shell& shell, SourceLocation loc = SourceLocation::current());

}  // namespace sk
