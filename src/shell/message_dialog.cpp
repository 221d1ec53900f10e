/*
 * Shows a modal GTK message box with the application icon. A main-loop timer polls a predicate,
 * and the box closes on OK or once the predicate answers true; show_message builds that predicate
 * from a deadline.
 */
#include "shell/message_dialog.h"

#include <gtk/gtk.h>

#include "shell/app_icon.h"

namespace shell {

namespace {

constexpr guint kAskEveryMs = 100;

struct Box {
  GtkWidget* dialog;
  // Points at the caller's function, which outlives the box because run_box blocks until the box
  // closes.
  const std::function<bool()>* done;
};

// Shows the box until OK is pressed or done() answers true.
void run_box(const std::string& text, const std::function<bool()>& done) {
  // Without a display, returns at once and nothing is shown.
  if (!gtk_init_check(nullptr, nullptr)) return;
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Corvane");
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  GdkPixbuf* icon = make_app_icon();
  gtk_window_set_icon(GTK_WINDOW(dialog), icon);
  // The window keeps its own reference to the icon, so this one is dropped.
  g_object_unref(icon);

  Box box{dialog, &done};
  GSource* timer = g_timeout_source_new(kAskEveryMs);
  g_source_set_callback(
      timer,
      [](gpointer data) -> gboolean {
        auto* shown = static_cast<Box*>(data);
        if (!(*shown->done)()) return G_SOURCE_CONTINUE;
        // Ends gtk_dialog_run just as OK would, with a close response.
        gtk_dialog_response(GTK_DIALOG(shown->dialog), GTK_RESPONSE_CLOSE);
        return G_SOURCE_REMOVE;
      },
      &box, nullptr);
  g_source_attach(timer, nullptr);
  gtk_dialog_run(GTK_DIALOG(dialog));
  // The timer is removed before box goes out of scope, so its callback never sees a dangling
  // pointer.
  g_source_destroy(timer);
  g_source_unref(timer);
  gtk_widget_destroy(dialog);
}

}  // namespace

void show_message(const std::string& text, std::chrono::seconds limit) {
  // The deadline is fixed here on a steady clock, so changes to the wall clock do not move it.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  run_box(text, [deadline] { return std::chrono::steady_clock::now() >= deadline; });
}

void show_message_until(const std::string& text, const std::function<bool()>& done) { run_box(text, done); }

}  // namespace shell
