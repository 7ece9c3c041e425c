#include "platform/start_failure.hpp"

#include <gtk/gtk.h>

#include "platform/linux/gtk_display.hpp"

namespace pelorn::platform {

void show_start_failure(const StartFailure& failure) {
  if (!linux_shell::open_display(failure.identifier, failure.title)) return;
  linux_shell::set_default_icon(failure.icon_png);
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s", failure.heading.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", failure.text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), failure.title.c_str());
  // The text names a folder and a command to run on it: the user copies them from here.
  GList* labels = gtk_container_get_children(GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))));
  for (GList* label = labels; label; label = label->next)
    if (GTK_IS_LABEL(label->data)) gtk_label_set_selectable(GTK_LABEL(label->data), TRUE);
  g_list_free(labels);
  // A selectable label that takes the focus shows all its text selected: the button has it.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CLOSE);
  if (GtkWidget* close = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_CLOSE))
    gtk_widget_grab_focus(close);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

}  // namespace pelorn::platform
