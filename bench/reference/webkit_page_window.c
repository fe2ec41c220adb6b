// The reference of the start-up benchmark for the desktop program: a bare GTK window with a WebKitGTK
// view showing the interface's files from a folder through a custom URI scheme, titled and sized
// like the program's window.
//   webkit_page_window DIST_FOLDER TITLE WIDTH HEIGHT
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

#include "page_files.h"

static void serve(WebKitURISchemeRequest* request, gpointer data) {
  GHashTable* files = data;
  const char* path = webkit_uri_scheme_request_get_path(request);
  GBytes* body = g_hash_table_lookup(files, (!path || strcmp(path, "/") == 0) ? "/index.html" : path);
  if (!body) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  GInputStream* in = g_memory_input_stream_new_from_bytes(body);
  webkit_uri_scheme_request_finish(request, in, (gint64)g_bytes_get_size(body), page_files_type(path));
  g_object_unref(in);
}

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: webkit_page_window DIST_FOLDER TITLE WIDTH HEIGHT\n");
    return 2;
  }
  gtk_init(&argc, &argv);
  GHashTable* files = page_files_load(argv[1]);
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "page", serve, files, NULL);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), argv[2]);
  gtk_window_set_default_size(GTK_WINDOW(window), atoi(argv[3]), atoi(argv[4]));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "page://localhost/");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
