// Opening with the system: addresses within the open scope (http, https, mailto, tel) and items of
// the file system, shown in the file manager.
#pragma once

#include <string>

#include "lib/error.hpp"
#include "shell/gtk/main_window.hpp"
#include "shell/gtk/op_args.hpp"

namespace sk {

// Opens `url` with the system, on the window's screen while the window exists; an address outside
// the open scope is refused.
Status open_address(const MainWindow& window, const std::string& url);

// opener.revealItem: shows the item (an absolute path that exists) in the file manager over the
// session bus; where no file manager answers, opens its folder instead. Answers null.
void reveal_item(const MainWindow& window, const std::string& path, OpDone done);

}  // namespace sk
