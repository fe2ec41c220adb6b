/*
 * Turns page requests into GTK dialogs that answer later, without blocking the caller. Arguments
 * are checked first, and bad ones are answered at once with no dialog shown. Otherwise the
 * callback moves into a heap job handed to the response signal, whose handler takes the job back,
 * tears the dialog down and only then answers.
 */
#include "shell/gtk/dialogs.hpp"

#include <cctype>
#include <filesystem>
#include <memory>
#include <vector>

namespace sk {

namespace {

// "*.json" matching any letter case.
std::string extension_pattern(const std::string& ext) {
  if (ext == "*" || ext.empty()) return "*";
  std::string p = "*.";
  // Letters become two-case sets and glob characters are escaped to match literally: "json" gives
  // "*.[jJ][sS][oO][nN]". The unsigned type keeps std::isalpha defined for bytes above 127.
  for (unsigned char c : ext) {
    if (std::isalpha(c)) {
      p += '[';
      p += char(std::tolower(c));
      p += char(std::toupper(c));
      p += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
      p += '\\';
      p += char(c);
    } else {
      p += char(c);
    }
  }
  return p;
}

struct ChooserJob {
  OpDone done;
  bool multiple = false;
};

void chooser_response(GtkNativeDialog* dialog, gint response, gpointer p) {
  std::unique_ptr<ChooserJob> job(static_cast<ChooserJob*>(p));
  // Null remains the answer on cancel, and also when an accepted single choice has no local file
  // name.
  Json result(nullptr);
  if (response == GTK_RESPONSE_ACCEPT) {
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    if (job->multiple) {
      result = Json::array();
      GSList* names = gtk_file_chooser_get_filenames(chooser);
      for (GSList* n = names; n; n = n->next) result.push_back(std::string(static_cast<char*>(n->data)));
      // GTK hands over both the list and its strings; the result already holds copies.
      g_slist_free_full(names, g_free);
    } else if (char* name = gtk_file_chooser_get_filename(chooser)) {
      result = std::string(name);
      g_free(name);
    }
  }
  // Drops the reference held since the chooser was created, so the names must be read before this.
  g_object_unref(dialog);
  job->done(result);
}

struct MessageJob {
  OpDone done;
};

// The response code is ignored: the button and closing the box give the same null answer.
void message_response(GtkDialog* dialog, gint, gpointer p) {
  std::unique_ptr<MessageJob> job(static_cast<MessageJob*>(p));
  gtk_widget_destroy(GTK_WIDGET(dialog));
  job->done(Json(nullptr));
}

}  // namespace

void run_file_dialog(GtkWindow* parent, const std::string& op, const Json& args, OpDone done) {
  OpArgs a{op, args, {}};
  bool save = op == "dialog.save";
  auto title = a.text("title");
  // For a save the short circuit skips both flags, so even a wrongly typed "multiple" or
  // "directory" is ignored rather than reported.
  bool multiple = !save && a.flag("multiple", false);
  bool directory = !save && a.flag("directory", false);
  auto default_path = a.text("defaultPath");
  if (!a.bad.empty()) return done(a.bad_args(a.bad.c_str()));

  // Filters: [{name, extensions: [..]}].
  std::vector<GtkFileFilter*> filters;
  if (const Json* f = a.find("filters")) {
    bool ok = f->is_array();
    for (size_t i = 0; ok && i < f->size(); ++i) {
      const Json& entry = (*f)[i];
      if (!entry.is_object() || !entry.contains("extensions") || !entry["extensions"].is_array()) {
        ok = false;
        break;
      }
      GtkFileFilter* filter = gtk_file_filter_new();
      // Sinking the floating reference makes this function an owner, so the filter can be released
      // the same way whether validation fails or the chooser takes it.
      g_object_ref_sink(filter);
      std::string name = entry.contains("name") && entry["name"].is_string() ? entry["name"].get<std::string>() : "";
      gtk_file_filter_set_name(filter, name.c_str());
      for (const auto& ext : entry["extensions"]) {
        if (!ext.is_string()) {
          ok = false;
          break;
        }
        gtk_file_filter_add_pattern(filter, extension_pattern(ext.get<std::string>()).c_str());
      }
      // Pushed even after a bad extension broke the inner loop, so the cleanup below releases this
      // filter too.
      filters.push_back(filter);
    }
    if (!ok) {
      for (auto* filter : filters) g_object_unref(filter);
      return done(a.bad_args("filters"));
    }
  }

  GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                            : GTK_FILE_CHOOSER_ACTION_OPEN;
  std::string heading = title ? *title : (save ? "Salvar" : "Abrir");
  GtkFileChooserNative* native =
      gtk_file_chooser_native_new(heading.c_str(), parent, action, save ? "_Salvar" : "_Abrir", "_Cancelar");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  for (auto* filter : filters) {
    gtk_file_chooser_add_filter(chooser, filter);
    // The chooser holds its own reference by now.
    g_object_unref(filter);
  }
  if (default_path && !default_path->empty()) {
    std::error_code ec;
    std::filesystem::path p(*default_path);
    // A folder is simply opened. Otherwise "/home/u/a.json" opens "/home/u" if that exists; a save
    // then proposes the name "a.json", while an open selects the file only if it exists. The
    // error_code overloads report a failed lookup as false instead of throwing.
    if (std::filesystem::is_directory(p, ec)) {
      gtk_file_chooser_set_current_folder(chooser, p.c_str());
    } else {
      if (p.has_parent_path() && std::filesystem::is_directory(p.parent_path(), ec))
        gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
      if (save && p.has_filename()) gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
      else if (std::filesystem::exists(p, ec)) gtk_file_chooser_set_filename(chooser, p.c_str());
    }
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  auto* job = new ChooserJob{std::move(done), multiple};
  g_signal_connect(native, "response", G_CALLBACK(chooser_response), job);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

void run_message_dialog(GtkWindow* parent, const std::string& default_title, const Json& args, OpDone done) {
  std::string op = "dialog.message";
  OpArgs a{op, args, {}};
  auto message = a.text("message");
  auto title = a.text("title");
  auto kind = a.text("kind");
  if (!a.bad.empty()) return done(a.bad_args(a.bad.c_str()));
  if (!message) return done(a.bad_args("message"));
  GtkMessageType type = GTK_MESSAGE_INFO;
  // A missing or unknown kind keeps the info type.
  if (kind == "warning") type = GTK_MESSAGE_WARNING;
  else if (kind == "error") type = GTK_MESSAGE_ERROR;
  // The "%s" format keeps percent signs in the page's message from being read as conversions.
  GtkWidget* dialog = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             type, GTK_BUTTONS_OK, "%s", message->c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title ? title->c_str() : default_title.c_str());
  g_signal_connect(dialog, "response", G_CALLBACK(message_response), new MessageJob{std::move(done)});
  gtk_widget_show(dialog);
}

}  // namespace sk
