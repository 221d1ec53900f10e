#include "shell/message_dialog.h"

#include <gtk/gtk.h>

#include "shell/app_icon.h"

namespace shell {

void show_message(const std::string& text, std::chrono::seconds limit) {
  if (!gtk_init_check(nullptr, nullptr)) return;
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Corvane");
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  GdkPixbuf* icon = make_app_icon();
  gtk_window_set_icon(GTK_WINDOW(dialog), icon);
  g_object_unref(icon);

  GSource* timer = g_timeout_source_new_seconds(static_cast<guint>(limit.count()));
  g_source_set_callback(
      timer,
      [](gpointer box) -> gboolean {
        gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_CLOSE);
        return G_SOURCE_REMOVE;
      },
      dialog, nullptr);
  g_source_attach(timer, nullptr);
  gtk_dialog_run(GTK_DIALOG(dialog));
  g_source_destroy(timer);
  g_source_unref(timer);
  gtk_widget_destroy(dialog);
}

}  // namespace shell
