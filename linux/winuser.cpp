#include <cstdio>
#include <cstring>
#include <string>

#include <gtk/gtk.h>
#include <windows.h>

#include "linux/codepage.h"

namespace {

// GTK is started once, on the first dialog, and never sets the process's
// locale: the program's charset comes from the environment, not from it.
bool DisplayReady() {
  static const bool ready = [] {
    gtk_disable_setlocale();
    return gtk_init_check(nullptr, nullptr) != FALSE;
  }();
  return ready;
}

}  // namespace

int MessageBoxA(HWND, LPCSTR text, LPCSTR caption, UINT type) {
  if (!text) text = "";
  if (!caption) caption = "Error";
  if (!DisplayReady()) {
    size_t length = strlen(text);
    bool ends_line = length > 0 && text[length - 1] == '\n';
    fprintf(stderr, "%s: %s%s", caption, text, ends_line ? "" : "\n");
    return IDOK;
  }
  std::string message = AnsiToUtf8(text);
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_OK, "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), AnsiToUtf8(caption).c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  if (type & MB_ICONERROR) {
    // GTK 3 message dialogs show no icon unless given one
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_message_dialog_set_image(GTK_MESSAGE_DIALOG(dialog),
                                 gtk_image_new_from_icon_name("dialog-error", GTK_ICON_SIZE_DIALOG));
    G_GNUC_END_IGNORE_DEPRECATIONS
  }
  gtk_widget_show_all(dialog);
  // OK, Enter, Escape and the close box all end it; each counts as OK
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  // let the window really go before the caller carries on
  while (gtk_events_pending()) gtk_main_iteration();
  gdk_display_flush(gdk_display_get_default());
  return IDOK;
}
