#pragma once
// File operations on paths that come from outside (the page, a folder being installed). Their
// errors are the system's text (util/os_error.hpp), and a path holding a NUL is refused before
// the system sees it: the system would read only the part before the NUL, a different path.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// The whole content of a regular file. A folder fails with EISDIR's text, anything else that is
// no regular file with "not a regular file", a file above `max_bytes` with EFBIG's text.
Result<std::vector<std::uint8_t>> read_file_bytes(const std::filesystem::path& path, std::uintmax_t max_bytes);

// A file written under a unique temporary name in the folder of its final name and renamed over
// that name only when complete: a reader of the folder never sees half a file, a failure leaves
// any older file of that name as it was, and a link at the name is replaced, never written
// through. The temporary file is removed unless commit() succeeded. Errors: os_error_text.
class PendingFile {
 public:
  // Creates ".<stem>.<random>.part" in `folder`, exclusively.
  static Result<PendingFile> create(const std::filesystem::path& folder, std::string_view stem);
  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&&) = delete;
  ~PendingFile();

  const std::filesystem::path& path() const { return path_; }
  Result<void> write(std::span<const std::uint8_t> bytes);
  enum class Sync { Durable, Closed };
  // Closes the file; nothing may be written after it. Durable first waits until the contents are
  // on the disk, so the name never lands on a file a crash could still empty: worth it for small
  // files, too slow for hundreds of megabytes.
  Result<void> finish(Sync sync);
  // Renames the finished file over `target`.
  Result<void> commit(const std::filesystem::path& target);

 private:
  PendingFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}

  int fd_;
  std::filesystem::path path_;
  bool committed_ = false;
};

}  // namespace pelorn::util
