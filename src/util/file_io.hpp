#pragma once
// Whole-file reads and writes with the system's own error texts, and files that appear under
// their name only once they are complete.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace pelorn::util {

// The system's message for an errno value and its number: "Is a directory (os error 21)".
std::string os_error_text(int error);

// Owns one file descriptor.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  ~UniqueFd();
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes now and reports what close() said: on some file systems a failed write shows only here.
  Result<void> close();

 private:
  int fd_;
};

// Writes all of `bytes`, resuming after interruptions and short writes. Error: os_error_text.
Result<void> write_all(int fd, std::span<const std::uint8_t> bytes);

// Reads a regular file whole. A folder fails with EISDIR's text, anything else that is not a
// regular file with "not a regular file", a file above `max_bytes` with EFBIG's text; other
// failures with os_error_text. Opened non-blocking, so a FIFO without a writer cannot stall it.
Result<std::vector<std::uint8_t>> read_regular_file(const std::filesystem::path& path, std::uintmax_t max_bytes);

// A file written under a unique temporary name in the folder of its final name and renamed over
// that name only when complete: a reader of the folder never sees half a file, a failure leaves
// any older file of that name as it was, and a link at the name is replaced, never written
// through. The temporary file is removed unless commit() succeeded.
class PendingFile {
 public:
  // Creates ".<stem>.<random>.part" in `folder`, exclusively. Error: os_error_text.
  static Result<PendingFile> create(const std::filesystem::path& folder, std::string_view stem);
  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&&) = delete;
  ~PendingFile();

  const std::filesystem::path& path() const { return path_; }
  Result<void> write(std::span<const std::uint8_t> bytes) { return write_all(fd_.get(), bytes); }
  enum class Sync { Durable, Closed };
  // Closes the file; nothing may be written after it. Durable first waits until the contents are
  // on the disk, so the name never lands on a file a crash could still empty: worth it for small
  // files, too slow for hundreds of megabytes.
  Result<void> finish(Sync sync);
  // Renames the finished file over `target`. Error: os_error_text.
  Result<void> commit(const std::filesystem::path& target);

 private:
  PendingFile(UniqueFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}

  UniqueFd fd_;
  std::filesystem::path path_;
  bool committed_ = false;
};

}  // namespace pelorn::util
