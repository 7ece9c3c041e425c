// A small window that offers files as a desktop drag, the way a file manager does: a URI list of
// the files named on the command line, from a window with no tie to the application. The
// end-to-end tests drag from it onto the application's window with xdotool.
//
// usage: file_drag_source X Y FILE...   (the window's top left corner on the screen, then the files)
#include <gtk/gtk.h>

#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc < 4) {
    g_printerr("usage: %s X Y FILE...\n", argv[0]);
    return 2;
  }
  // The URI list, ended by a null entry as gtk_selection_data_set_uris wants it; lives until exit.
  static std::vector<gchar*> uris;
  for (int i = 3; i < argc; ++i) {
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(argv[i], nullptr, &error);
    if (!uri) {
      g_printerr("%s: %s\n", argv[i], error->message);
      return 2;
    }
    uris.push_back(uri);
  }
  uris.push_back(nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "pelorn-file-drag-source");
  gtk_window_set_default_size(GTK_WINDOW(window), 120, 80);
  gtk_window_move(GTK_WINDOW(window), std::atoi(argv[1]), std::atoi(argv[2]));
  GtkWidget* source = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(window), source);
  gtk_container_add(GTK_CONTAINER(source), gtk_label_new("files"));

  GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(source, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
  g_signal_connect(source, "drag-data-get",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
                     gtk_selection_data_set_uris(data, uris.data());
                   }),
                   nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
