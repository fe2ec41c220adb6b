// The dialogs the page opens: native file choosers (dialog.open, dialog.save) and message boxes
// (dialog.message), modal on the main window.
#pragma once

#include <string>

#include <gtk/gtk.h>

#include "shell/gtk/op_args.hpp"

namespace sk {

// dialog.open or dialog.save (`op`): answers the chosen path (a list of paths when several may be
// chosen), or null when the dialog is cancelled.
void run_file_dialog(GtkWindow* parent, const std::string& op, const Json& args, OpDone done);

// dialog.message: a box with one button, titled `default_title` unless the page gives a title;
// answers null once it is closed.
void run_message_dialog(GtkWindow* parent, const std::string& default_title, const Json& args, OpDone done);

}  // namespace sk
