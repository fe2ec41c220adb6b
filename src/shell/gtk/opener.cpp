/*
 * Hands addresses and folders to the system through GTK or GIO, and asks the file manager over
 * D-Bus to show a single item. An address is answered at once with a Status, while an item may be
 * answered later: a heap job then carries the callback from the request to its reply. Each route
 * through reveal_item calls done once. Without a bus, or when the call fails, the parent folder is
 * opened through the same show_uri that serves addresses.
 */
#include "shell/gtk/opener.hpp"

#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "config/app_config.hpp"
#include "shell/glib_error.hpp"

namespace sk {

namespace {

// Opens `uri` on the window's screen, or with the default application when there is no window.
Status show_uri(const MainWindow& window, const std::string& uri, std::string_view failure) {
  GError* error = nullptr;
  GtkWindow* parent = window.window();
  gboolean ok = parent ? gtk_show_uri_on_window(parent, uri.c_str(), GDK_CURRENT_TIME, &error)
                       : g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error);
  if (!ok) return fail(AppError::shell(take_error_text(error, failure)));
  return {};
}

Status open_folder(const MainWindow& window, const std::string& uri) {
  return show_uri(window, uri, "falha ao abrir a pasta");
}

// What the reply needs after reveal_item has returned. The window is a plain pointer, so it must
// still exist when the reply comes.
struct RevealJob {
  const MainWindow* window;
  std::string folder_uri;
  OpDone done;
};

void reveal_answered(GObject* source, GAsyncResult* res, gpointer p) {
  // Takes back the job handed over as user data, so that either return frees it.
  std::unique_ptr<RevealJob> job(static_cast<RevealJob*>(p));
  GError* error = nullptr;
  GVariant* out = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
  if (out) {
    g_variant_unref(out);
    job->done(Json(nullptr));
    return;
  }
  g_error_free(error);
  // No file manager answers on the bus: open the folder instead.
  job->done(op_answer(open_folder(*job->window, job->folder_uri)));
}

}  // namespace

Status open_address(const MainWindow& window, const std::string& url) {
  if (!url_in_open_scope(url))
    return fail(AppError::shell(fmt::format("o endereço `{}` não pode ser aberto com o sistema", url)));
  return show_uri(window, url, "falha ao abrir o endereço");
}

void reveal_item(const MainWindow& window, const std::string& path, OpDone done) {
  std::error_code ec;
  std::filesystem::path p(path);
  // With the error_code overload, a path that cannot be examined counts as absent instead of
  // throwing.
  if (!p.is_absolute() || !std::filesystem::exists(p, ec))
    return done(shell_error(fmt::format("o item `{}` não existe", path)));
  GFile* file = g_file_new_for_path(p.c_str());
  char* item_uri = g_file_get_uri(file);
  g_object_unref(file);
  GFile* parent = g_file_new_for_path(p.parent_path().c_str());
  char* parent_uri = g_file_get_uri(parent);
  g_object_unref(parent);
  auto* job = new RevealJob{&window, parent_uri, std::move(done)};
  g_free(parent_uri);
  GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(window.application()));
  if (!bus) {
    std::unique_ptr<RevealJob> owned(job);
    g_free(item_uri);
    owned->done(op_answer(open_folder(window, owned->folder_uri)));
    return;
  }
  // The null ends the array for ^as, which copies the strings into the variant; item_uri can
  // therefore be freed before the reply comes.
  const gchar* uris[] = {item_uri, nullptr};
  g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, reveal_answered, job);
  g_free(item_uri);
}

}  // namespace sk
