/*
 * Routes one operation name to the code that carries it out and sees that done gets the answer.
 * Reading the clipboard, the dialogs and revealing an item take done over and answer by
 * themselves; the other branches answer before the function returns.
 */
#include "shell/gtk/shell_ops.hpp"

#include "shell/bridge.hpp"
#include "shell/gtk/clipboard.hpp"
#include "shell/gtk/dialogs.hpp"
#include "shell/gtk/opener.hpp"

namespace sk {

void run_shell_op(MainWindow& window, const AppConfig& config, const std::string& op, const Json& args, OpDone done) {
  // Holds references to op and args, so it serves within this call only and must not be kept for a
  // later answer.
  OpArgs a{op, args, {}};
  if (op == "clipboard.readText") {
    read_clipboard_text(std::move(done));
  } else if (op == "clipboard.writeText") {
    auto text = a.text("text");
    if (!text) return done(a.bad_args("text"));
    write_clipboard_text(*text);
    done(Json(nullptr));
  } else if (op == "dialog.open" || op == "dialog.save") {
    run_file_dialog(window.window(), op, args, std::move(done));
  } else if (op == "dialog.message") {
    run_message_dialog(window.window(), config.product_name, args, std::move(done));
  } else if (op == "opener.openUrl") {
    auto url = a.text("url");
    if (!url) return done(a.bad_args("url"));
    done(op_answer(open_address(window, *url)));
  } else if (op == "opener.revealItem") {
    auto path = a.text("path");
    if (!path) return done(a.bad_args("path"));
    reveal_item(window, *path, std::move(done));
  } else if (op == "window.isFullscreen") {
    done(Json(window.fullscreen()));
  } else if (op == "window.setFullscreen") {
    const Json* v = a.find("fullscreen");
    // No default applies here: an absent value or a non-boolean is refused before get<bool>() and
    // before the window changes.
    if (!v || !v->is_boolean()) return done(a.bad_args("fullscreen"));
    window.set_fullscreen(v->get<bool>());
    done(Json(nullptr));
  } else {
    done(tl::unexpected(shell_op_refused_text(op)));
  }
}

}  // namespace sk
