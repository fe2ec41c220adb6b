#include "shell/gtk/application.hpp"

#include <fmt/format.h>

#include "app/startup.hpp"
#include "lib/fatal.hpp"
#include "shell/glib_error.hpp"

G_BEGIN_DECLS
#define SK_TYPE_APP (sk_app_get_type())
G_DECLARE_FINAL_TYPE(SkApp, sk_app, SK, APP, GtkApplication)
G_END_DECLS

struct _SkApp {
  GtkApplication parent_instance;
  sk::CommandLineHandler* on_command_line;
};

G_DEFINE_TYPE(SkApp, sk_app, GTK_TYPE_APPLICATION)

// The argument list travels to the running instance exactly as given: no option of the toolkit is
// parsed out of it. Registration finds the running instance (or makes this one it).
static gboolean sk_app_local_command_line(GApplication* app, gchar*** arguments, int* exit_status) {
  (void)arguments;
  (void)exit_status;
  GError* error = nullptr;
  if (!g_application_register(app, nullptr, &error))
    sk::fatal_exit(sk::shell_failure_text(sk::take_error_text(error, "registration failed")));
  return FALSE;  // the run hands the arguments to the running instance, or to this one
}

static void sk_app_startup(GApplication* app) {
  // Only the running instance starts the toolkit; a start that hands over never needs a display.
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    sk::fatal_exit(sk::shell_failure_text(fmt::format("cannot open display: {}", display ? display : "")));
  }
  G_APPLICATION_CLASS(sk_app_parent_class)->startup(app);
}

static int sk_app_command_line(GApplication* app, GApplicationCommandLine* command_line) {
  sk::CommandLineHandler* handler = SK_APP(app)->on_command_line;
  return handler && *handler ? (*handler)(command_line) : 0;
}

static void sk_app_finalize(GObject* object) {
  delete SK_APP(object)->on_command_line;
  G_OBJECT_CLASS(sk_app_parent_class)->finalize(object);
}

static void sk_app_class_init(SkAppClass* klass) {
  GApplicationClass* app_class = G_APPLICATION_CLASS(klass);
  app_class->local_command_line = sk_app_local_command_line;
  app_class->startup = sk_app_startup;
  app_class->command_line = sk_app_command_line;
  G_OBJECT_CLASS(klass)->finalize = sk_app_finalize;
}

static void sk_app_init(SkApp* self) { self->on_command_line = nullptr; }

namespace sk {

GtkApplication* single_instance_application_new(const std::string& identifier, CommandLineHandler on_command_line) {
  auto* app = SK_APP(g_object_new(SK_TYPE_APP, "application-id", identifier.c_str(), "flags",
                                  G_APPLICATION_HANDLES_COMMAND_LINE, nullptr));
  app->on_command_line = new CommandLineHandler(std::move(on_command_line));
  return GTK_APPLICATION(app);
}

}  // namespace sk
