// Notices about input the core dropped (a page message nobody can be answered for): one line each on
// standard error. Never a crash.log entry: they are not faults of the program.
#pragma once

#include <string_view>

namespace sk {

// Writes "skarvel: <text>" and a line feed in one write; control characters in `text` become spaces.
void log_notice(std::string_view text);

}  // namespace sk
