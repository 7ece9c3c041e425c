#pragma once
// The desktop's own dialogs for choosing a file to save to or to open.
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pelorn::platform {

struct SaveDialogRequest {
  std::string title;
  std::string suggested_name;
  // Where the dialog opens; the desktop's choice when absent.
  std::optional<std::string> folder;
};

// Shows the save dialog over the main window without blocking it, and calls `done` once with the
// chosen path, or nullopt when the user cancels. Any thread may ask; the dialog runs on the main
// thread, and `done` is called there.
void show_save_dialog(SaveDialogRequest request, std::function<void(std::optional<std::string>)> done);

struct FileFilter {
  std::string name;                   // "Key files"
  std::vector<std::string> patterns;  // "*.pem", …
};

struct OpenDialogRequest {
  std::string title;
  // Offered in this order, the first one chosen; "All Files" follows them.
  std::vector<FileFilter> filters;
};

// Shows the open dialog for one existing file, as show_save_dialog does.
void show_open_dialog(OpenDialogRequest request, std::function<void(std::optional<std::string>)> done);

}  // namespace pelorn::platform
