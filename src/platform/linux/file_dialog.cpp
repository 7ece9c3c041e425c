#include "platform/file_dialog.hpp"

#include <gtk/gtk.h>

#include <memory>
#include <utility>

#include "platform/linux/main_thread.hpp"

namespace pelorn::platform {

namespace {

constexpr const char* kAllFilesName = "All Files";
constexpr const char* kAllFilesPattern = "*";

using Done = std::function<void(std::optional<std::string>)>;

// The application's window: the one visible, ordinary top-level window.
GtkWindow* main_window() {
  GList* windows = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* w = windows; w && !found; w = w->next) {
    auto* window = GTK_WINDOW(w->data);
    if (gtk_window_get_window_type(window) == GTK_WINDOW_TOPLEVEL && !GTK_IS_DIALOG(window) &&
        gtk_widget_get_visible(GTK_WIDGET(window)))
      found = window;
  }
  g_list_free(windows);
  return found;
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<Done> done(static_cast<Done*>(data));
  std::optional<std::string> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      chosen = file;
      g_free(file);
    }
  }
  g_object_unref(dialog);
  (*done)(std::move(chosen));
}

void add_filter(GtkFileChooser* chooser, const std::string& name, const std::vector<std::string>& patterns) {
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, name.c_str());
  for (const auto& pattern : patterns) gtk_file_filter_add_pattern(filter, pattern.c_str());
  gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
}

// Not modal: the window stays usable while the dialog is open.
void show(GtkFileChooserNative* dialog, Done done) {
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), FALSE);
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), new Done(std::move(done)));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace

void show_save_dialog(SaveDialogRequest request, Done done) {
  linux_shell::run_on_main([request = std::move(request), done = std::move(done)]() mutable {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(request.title.c_str(), main_window(),
                                                               GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    if (request.folder) gtk_file_chooser_set_current_folder(chooser, request.folder->c_str());
    gtk_file_chooser_set_current_name(chooser, request.suggested_name.c_str());
    // The system's dialog asks before it replaces a file; so does this one.
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    add_filter(chooser, kAllFilesName, {kAllFilesPattern});
    show(dialog, std::move(done));
  });
}

void show_open_dialog(OpenDialogRequest request, Done done) {
  linux_shell::run_on_main([request = std::move(request), done = std::move(done)]() mutable {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(request.title.c_str(), main_window(),
                                                               GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    for (const auto& filter : request.filters) add_filter(chooser, filter.name, filter.patterns);
    add_filter(chooser, kAllFilesName, {kAllFilesPattern});
    show(dialog, std::move(done));
  });
}

}  // namespace pelorn::platform
