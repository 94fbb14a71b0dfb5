#include <sys/resource.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <X11/Xlib.h>
#include <gtk/gtk.h>
#include <windows.h>

#include "linux/common/codepage.h"
#include "linux/common/config_files.h"
#include "linux/common/identity.h"
#include "linux/common/loaded_library.h"
#include "linux/common/session_bus.h"
#include "linux/common/wayland_connections.h"
#include "linux/common/x_connections.h"

namespace {

// GTK is loaded and started on the first dialog, not linked: loading it
// with the program costs every run, dialog or not, over 10 ms of start-up
// and megabytes of memory. It never sets the process's locale: the
// program's charset comes from the environment, not from it.
struct Gtk {
  void (*disable_setlocale)();
  void (*set_program_class)(const char*);
  void (*set_allowed_backends)(const char*);
  gboolean (*init_check)(int*, char***);
  GtkWidget* (*message_dialog_new)(GtkWindow*, GtkDialogFlags, GtkMessageType, GtkButtonsType, const char*, ...);
  void (*window_set_title)(GtkWidget*, const char*);
  void (*window_set_position)(GtkWidget*, GtkWindowPosition);
  void (*message_dialog_set_image)(GtkWidget*, GtkWidget*);
  GtkWidget* (*image_new_from_icon_name)(const char*, GtkIconSize);
  void (*widget_show_all)(GtkWidget*);
  gint (*dialog_run)(GtkWidget*);
  void (*dialog_response)(GtkWidget*, gint);
  void (*widget_destroy)(GtkWidget*);
  gboolean (*events_pending)();
  gboolean (*main_iteration)();
  GdkDisplay* (*display_get_default)();
  void (*display_flush)(GdkDisplay*);
  GType (*x11_display_get_type)();
  Display* (*x11_display_get_xdisplay)(GdkDisplay*);
  bool lost = false;             // the display's connection, for good
  GtkWidget* showing = nullptr;  // the dialog being run
};

// A display can go before the dialog's loop has started, when an answer
// to the dialog is lost: it is looked at this often while the dialog runs.
constexpr guint kLostDisplayLookMs = 100;

// Instead of GTK's ending of the process: a dialog on a display that has
// gone can never be answered, and ends.
void EndDialog(Display* display, void* gtk) {
  auto* lost = static_cast<Gtk*>(gtk);
  lost->lost = true;
  if (lost->showing) lost->dialog_response(lost->showing, GTK_RESPONSE_NONE);
  ReleaseLostConnection(display);
}

gboolean EndDialogIfLost(gpointer gtk) {
  auto* dialogs = static_cast<Gtk*>(gtk);
  if (dialogs->lost && dialogs->showing) {
    dialogs->dialog_response(dialogs->showing, GTK_RESPONSE_NONE);
    dialogs->showing = nullptr;
  }
  return G_SOURCE_CONTINUE;
}

// The connection of GTK's display, when that is an X display.
Display* XConnection(const Gtk& gtk) {
  GdkDisplay* display = gtk.display_get_default();
  if (!display || !G_TYPE_CHECK_INSTANCE_TYPE(display, gtk.x11_display_get_type())) return nullptr;
  return gtk.x11_display_get_xdisplay(display);
}

// With no session bus named, GTK would start one through the X display
// (dbus-launch), and an accessibility bus and registry on it, all of which
// outlive the player, and would write the bus's address under HOME and
// settings under the runtime folder: the player keeps nothing between
// runs. Set before GTK loads, which reads them as it starts; where the
// environment names a bus that answers, the desktop's own settings stand.
// One that takes the connection and never answers is no bus: GTK's
// accessibility bridge would wait on it for good before the dialog shows.
void StartNothingWithoutBus() {
  if (!SessionBusAddress().empty()) {
    GDBusConnection* bus = ConnectSessionBus();
    if (bus) {
      g_object_unref(bus);
      return;
    }
  }
  setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  setenv("GSETTINGS_BACKEND", "memory", 1);
}

// GTK's dialog starts threads of its own (Pango's font sorting), and GLib
// ends the process (SIGTRAP) when one cannot start: under a limit on the
// address space too small for them (`ulimit -v`; measured, 100 MB traps,
// 130 MB shows the dialog), the dialog goes to stderr.
constexpr rlim_t kAddressSpaceForADialog = rlim_t(150000) * 1024;

bool AddressSpaceForADialog() {
  rlimit limit;
  return getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
         limit.rlim_cur >= kAddressSpaceForADialog;
}

// GTK reads its settings files as it starts, each to its end and with no
// bound on the wait: where one would never give it an end (a FIFO), the
// dialog goes to stderr, as without a display. The files of gtksettings.c,
// in the environment's folders.
bool GtkSettingsEnd() {
  std::vector<std::string> folders = {"/etc"};
  const char* system = getenv("XDG_CONFIG_DIRS");
  std::string dirs = system && *system ? system : "/etc/xdg";
  for (size_t start = 0, end; start <= dirs.size(); start = end + 1) {
    end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    if (end > start) folders.push_back(dirs.substr(start, end - start));
  }
  const char* user = getenv("XDG_CONFIG_HOME");
  const char* home = getenv("HOME");
  if (user && *user)
    folders.push_back(user);
  else if (home && *home)
    folders.push_back(std::string(home) + "/.config");
  for (const std::string& folder : folders)
    if (LookAtConfigFile(folder + "/gtk-3.0/settings.ini") == ConfigFile::kHangs) return false;
  return true;
}

// Null when GTK is missing or there is no display for it.
Gtk* DisplayReady() {
  static Gtk gtk;
  static const bool ready = [] {
    // with no display named GTK cannot start, and loading it is wasted
    bool named = false;
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "GDK_BACKEND"}) {
      const char* value = getenv(name);
      if (value && *value) named = true;
    }
    if (!named || !GtkSettingsEnd() || !AddressSpaceForADialog()) return false;
    StartNothingWithoutBus();
    // GDK probes OpenGL on X as it starts, which a dialog never draws
    // with; Mesa's GLX crashes when the connection is lost meanwhile
    setenv("GDK_GL", "disable", 1);
    void* library = OpenLibrary("libgtk-3.so.0");
    if (!library) return false;
    bool found = Find(library, "gtk_disable_setlocale", gtk.disable_setlocale) &&
                 Find(library, "gdk_set_program_class", gtk.set_program_class) &&
                 Find(library, "gdk_set_allowed_backends", gtk.set_allowed_backends) &&
                 Find(library, "gtk_init_check", gtk.init_check) &&
                 Find(library, "gtk_message_dialog_new", gtk.message_dialog_new) &&
                 Find(library, "gtk_window_set_title", gtk.window_set_title) &&
                 Find(library, "gtk_window_set_position", gtk.window_set_position) &&
                 Find(library, "gtk_message_dialog_set_image", gtk.message_dialog_set_image) &&
                 Find(library, "gtk_image_new_from_icon_name", gtk.image_new_from_icon_name) &&
                 Find(library, "gtk_widget_show_all", gtk.widget_show_all) &&
                 Find(library, "gtk_dialog_run", gtk.dialog_run) &&
                 Find(library, "gtk_dialog_response", gtk.dialog_response) &&
                 Find(library, "gtk_widget_destroy", gtk.widget_destroy) &&
                 Find(library, "gtk_events_pending", gtk.events_pending) &&
                 Find(library, "gtk_main_iteration", gtk.main_iteration) &&
                 Find(library, "gdk_display_get_default", gtk.display_get_default) &&
                 Find(library, "gdk_display_flush", gtk.display_flush) &&
                 Find(library, "gdk_x11_display_get_type", gtk.x11_display_get_type) &&
                 Find(library, "gdk_x11_display_get_xdisplay", gtk.x11_display_get_xdisplay);
    if (!found) return false;
    gtk.disable_setlocale();
    // The dialogs are the program's, as the video window is: desktops group
    // them by the class on X and by the app_id, which GTK takes from the
    // program's name, on Wayland. On X that name is the dialog's instance
    // name, which tells it from the video window's. GTK's start sets the
    // class from the name, so the class is set after.
    g_set_prgname(kDesktopEntryId);
    // GTK tries Wayland first, and its start waits for good on a socket
    // that never answers; then the dialog goes to X, or to stderr
    if (!WaylandCompositorAnswers()) {
      const char* display = getenv("DISPLAY");
      const char* backend = getenv("GDK_BACKEND");
      if (!display || !*display || (backend && *backend && strcmp(backend, "x11") != 0)) return false;
      gtk.set_allowed_backends("x11");
    }
    // GTK's start goes on with a connection lost midway, and what it
    // calls then crashes: such a start is no display
    struct Start {
      Gtk* gtk;
      bool started = false;
    } start = {&gtk};
    auto init = [](void* data) {
      auto* asked = static_cast<Start*>(data);
      asked->started = asked->gtk->init_check(nullptr, nullptr);
    };
    if (!RunUnlessXConnectionLost(init, &start) || !start.started) return false;
    gtk.set_program_class(kProgramName);
    // GTK's own handler ends the process when its connection is lost
    SurviveXConnectionLoss();
    if (Display* connection = XConnection(gtk)) {
      XSetIOErrorExitHandler(connection, EndDialog, &gtk);
      // lost while GTK started, before the handler was there to see it
      if (XConnectionLost(connection)) return false;
    }
    return true;
  }();
  return ready && !gtk.lost ? &gtk : nullptr;
}

}  // namespace

int MessageBoxA(HWND, LPCSTR text, LPCSTR caption, UINT type) {
  if (!text) text = "";
  if (!caption) caption = "Error";
  Gtk* gtk = DisplayReady();
  if (!gtk) {
    size_t length = strlen(text);
    bool ends_line = length > 0 && text[length - 1] == '\n';
    fprintf(stderr, "%s: %s%s", caption, text, ends_line ? "" : "\n");
    return IDOK;
  }
  std::string message = AnsiToUtf8(text);
  GtkWidget* dialog =
      gtk->message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", message.c_str());
  gtk->window_set_title(dialog, AnsiToUtf8(caption).c_str());
  gtk->window_set_position(dialog, GTK_WIN_POS_CENTER);
  // GTK 3 message dialogs show no icon unless given one
  if (type & MB_ICONERROR)
    gtk->message_dialog_set_image(dialog, gtk->image_new_from_icon_name("dialog-error", GTK_ICON_SIZE_DIALOG));
  // GTK goes on after its connection is lost, and what it calls then
  // (GDK's pointer query) crashes: the dialog ends where it stands, as
  // closed, the moment the loss is found on this thread
  struct Run {
    Gtk* gtk;
    GtkWidget* dialog;
  } run = {gtk, dialog};
  auto show = [](void* data) {
    Gtk* shown = static_cast<Run*>(data)->gtk;
    GtkWidget* window = static_cast<Run*>(data)->dialog;
    shown->widget_show_all(window);
    // OK, Enter, Escape and the close box all end it; each counts as OK,
    // and so does the display going away
    shown->showing = window;
    guint look = g_timeout_add(kLostDisplayLookMs, EndDialogIfLost, shown);
    if (!shown->lost) shown->dialog_run(window);
    g_source_remove(look);
    shown->showing = nullptr;
    shown->widget_destroy(window);
    // let the window really go before the caller carries on
    while (shown->events_pending()) shown->main_iteration();
    shown->display_flush(shown->display_get_default());
  };
  if (!RunUnlessXConnectionLost(show, &run)) {
    gtk->lost = true;
    gtk->showing = nullptr;
  }
  return IDOK;
}
