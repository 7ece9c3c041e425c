#pragma once
// The folder work of installing and uninstalling plugins. Errors are the system's text.
#include <filesystem>

#include "util/result.hpp"

namespace pelorn::plugin {

// Copies the folder `source` into `target` (created with missing parents), replacing files of the
// same name. Links are followed; only folders and regular files are copied: a FIFO, socket or
// device fails ("Operation not supported") without being opened, and a link back to a folder
// the copy is already in fails ("Too many levels of symbolic links") instead of copying forever.
// The first failure stops the copy and leaves the target as far as it got.
Result<void> copy_dir_recursive(const std::filesystem::path& source, const std::filesystem::path& target);

// Whether one folder is the other or lies inside it, once links in both are resolved.
bool folders_overlap(const std::filesystem::path& a, const std::filesystem::path& b);

// Deletes `path` with everything in it. Links are deleted, never what they point to; a path that
// is not there is no error.
Result<void> remove_tree(const std::filesystem::path& path);

}  // namespace pelorn::plugin
