#pragma once
// The local side of transfers: blocking file calls, run on the blocking pool by the transfers.
// Failures are the operating system's error numbers.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <utility>

#include "util/result.hpp"
#include "util/unique_fd.hpp"

namespace pelorn::sftp {

template <class T>
using OsResult = Result<T, int>;

// A path with a NUL byte would name another file than the one given: EINVAL.
OsResult<void> check_local_path(const std::string& path);

// An upload's source: a regular file, open for reading. A folder is EISDIR and any other kind of
// file EINVAL, before anything was read from it (a FIFO or a device would never end).
struct LocalSource {
  util::UniqueFd fd;
  std::uint64_t size = 0;
  std::uint32_t permissions = 0;  // mode & 0777
};
OsResult<LocalSource> open_local_source(const std::string& path);
// Reads up to `into.size()` bytes at `offset`; 0 at the end of the file.
OsResult<std::size_t> read_at(int fd, std::span<char> into, std::uint64_t offset);

// A download's target. The bytes go to a hidden temporary file beside it (created exclusively,
// readable by the owner only) that replaces the target only once it is complete: a failure never
// leaves a partial file under the target's name, and an existing target stays as it was until
// then. The finished file keeps an existing target's permission bits; a new one gets 0666 less the
// umask, never writable by others.
class DownloadTarget {
 public:
  // Checks the target (an existing one must be a regular file we may write: else EISDIR, EINVAL or
  // the error of opening it for writing) and creates the temporary file.
  static OsResult<DownloadTarget> create(const std::string& path);
  DownloadTarget(DownloadTarget&& o) noexcept
      : target_(std::move(o.target_)),
        temporary_(std::exchange(o.temporary_, {})),
        fd_(std::move(o.fd_)),
        mode_(o.mode_),
        committed_(o.committed_) {}
  DownloadTarget& operator=(DownloadTarget&&) = delete;
  // Removes the temporary file unless committed.
  ~DownloadTarget();

  OsResult<void> write_at(std::span<const char> bytes, std::uint64_t offset);
  // Sets the permissions, closes the temporary file and moves it onto the target.
  OsResult<void> commit();

 private:
  DownloadTarget() = default;
  std::filesystem::path target_;
  std::filesystem::path temporary_;
  util::UniqueFd fd_;
  mode_t mode_ = 0;
  bool committed_ = false;
};

// The process's file-creation mask, read without changing it.
mode_t current_umask();

}  // namespace pelorn::sftp
