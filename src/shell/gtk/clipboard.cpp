/*
 * Reads and writes the desktop clipboard's text; a read is asynchronous, so its callback waits in
 * a heap job until GTK delivers.
 */
#include "shell/gtk/clipboard.hpp"

#include <memory>

#include <gtk/gtk.h>

namespace sk {

namespace {

struct ReadJob {
  OpDone done;
};

void text_received(GtkClipboard*, const gchar* text, gpointer p) {
  // Takes back the job released to GTK, freeing it on both paths once done has run.
  std::unique_ptr<ReadJob> job(static_cast<ReadJob*>(p));
  if (!text) job->done(shell_error("a área de transferência não contém texto"));
  else job->done(Json(std::string(text)));
}

}  // namespace

void read_clipboard_text(OpDone done) {
  gtk_clipboard_request_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text_received, new ReadJob{std::move(done)});
}

void write_clipboard_text(const std::string& text) {
  gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.data(), gint(text.size()));
}

}  // namespace sk
