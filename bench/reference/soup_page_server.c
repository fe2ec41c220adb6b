// The reference of the start-up benchmark for the development host: a bare libsoup server on
// 127.0.0.1 serving the interface's files from a folder, that prints its ready line the same way.
//   soup_page_server DIST_FOLDER
#include <libsoup/soup.h>
#include <stdio.h>

#include "page_files.h"

static void serve(SoupServer* server, SoupServerMessage* msg, const char* path, GHashTable* query, gpointer data) {
  GHashTable* files = data;
  GBytes* body = g_hash_table_lookup(files, strcmp(path, "/") == 0 ? "/index.html" : path);
  if (!body) {
    soup_server_message_set_status(msg, SOUP_STATUS_NOT_FOUND, NULL);
    return;
  }
  soup_server_message_set_status(msg, SOUP_STATUS_OK, NULL);
  soup_server_message_set_response(msg, page_files_type(path), SOUP_MEMORY_COPY, g_bytes_get_data(body, NULL),
                                   g_bytes_get_size(body));
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: soup_page_server DIST_FOLDER\n");
    return 2;
  }
  GHashTable* files = page_files_load(argv[1]);
  SoupServer* server = soup_server_new(NULL, NULL);
  soup_server_add_handler(server, NULL, serve, files, NULL);
  GError* error = NULL;
  if (!soup_server_listen_local(server, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
    fprintf(stderr, "listen: %s\n", error->message);
    return 1;
  }
  GSList* uris = soup_server_get_uris(server);
  char* uri = g_uri_to_string(uris->data);
  printf("soup_page_server listening on %s\n", uri);
  fflush(stdout);
  g_free(uri);
  g_slist_free_full(uris, (GDestroyNotify)g_uri_unref);
  GMainLoop* loop = g_main_loop_new(NULL, FALSE);
  g_main_loop_run(loop);
  return 0;
}
