// The built interface's files (ui/dist), read from disk once at start: what the reference programs of
// the start-up benchmark serve in place of the programs' embedded copy.
#pragma once

#include <glib.h>
#include <string.h>

// Every regular file under `root` by its path from there ("/index.html"): a table of GBytes.
static inline void page_files_add(GHashTable* files, const char* root, const char* rel) {
  char* dir_path = g_build_filename(root, rel, NULL);
  GDir* dir = g_dir_open(dir_path, 0, NULL);
  if (dir) {
    const char* name;
    while ((name = g_dir_read_name(dir))) {
      char* child_rel = g_strconcat(rel, "/", name, NULL);
      char* child = g_build_filename(root, child_rel, NULL);
      if (g_file_test(child, G_FILE_TEST_IS_DIR)) {
        page_files_add(files, root, child_rel);
      } else {
        gchar* data = NULL;
        gsize len = 0;
        if (g_file_get_contents(child, &data, &len, NULL))
          g_hash_table_insert(files, g_strdup(child_rel), g_bytes_new_take(data, len));
      }
      g_free(child);
      g_free(child_rel);
    }
    g_dir_close(dir);
  }
  g_free(dir_path);
}

static inline GHashTable* page_files_load(const char* root) {
  GHashTable* files = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, (GDestroyNotify)g_bytes_unref);
  page_files_add(files, root, "");
  return files;
}

static inline const char* page_files_type(const char* path) {
  if (g_str_has_suffix(path, ".html")) return "text/html";
  if (g_str_has_suffix(path, ".js")) return "text/javascript";
  if (g_str_has_suffix(path, ".css")) return "text/css";
  return "application/octet-stream";
}
