// The text of the system clipboard (clipboard.readText, clipboard.writeText).
#pragma once

#include <string>

#include "shell/gtk/op_args.hpp"

namespace sk {

// Answers the clipboard's text, or a failure when it holds none.
void read_clipboard_text(OpDone done);
void write_clipboard_text(const std::string& text);

}  // namespace sk
