#pragma once
// File operations on paths that come from outside (the page, a folder being installed). Their
// errors are the system's text (util/os_error.hpp), and a path holding a NUL is refused before
// the system sees it: the system would read only the part before the NUL, a different path.
#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace pelorn::util {

// The whole content of a file as UTF-8 text. A folder fails with "Is a directory (os error 21)",
// anything else that is no regular file (FIFO, socket, device) with "Operation not supported
// (os error 95)" instead of waiting for a writer, and bytes that are not UTF-8 with "stream did
// not contain valid UTF-8".
Result<std::string> read_text_file(const std::filesystem::path& path);

// Creates the file with permission bits `mode`, or truncates it, and writes all of `bytes`.
// `extra_flags` are further open flags, such as O_NOFOLLOW.
Result<void> write_file(const std::filesystem::path& path, std::string_view bytes, int extra_flags, unsigned mode);

// Deletes one directory entry that is not a folder; a link goes, never what it points to.
Result<void> remove_file(const std::filesystem::path& path);

}  // namespace pelorn::util
