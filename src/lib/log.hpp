// Notices about input the core dropped (a page message nobody can be answered for): one line each on
// standard error. Never a crash.log entry: they are not faults of the program.
#pragma once

#include <chrono>
#include <string_view>

namespace sk {

// Writes "skarvel: <text>" and a line feed in one write; control characters in `text` become spaces.
// Outside parties can make the same notice come again and again (a client refused each time it
// connects): the same text again within limits::kNoticeRepeatWindow of its last showing is only
// counted. The count is written in one line ("skarvel: ... a mesma mensagem, repetida N vezes") by
// the first repeat after that time (which starts the next window) or before another text.
void log_notice(std::string_view text);

// The same, at a given moment: for tests of the counting.
void log_notice_at(std::string_view text, std::chrono::steady_clock::time_point now);

}  // namespace sk
