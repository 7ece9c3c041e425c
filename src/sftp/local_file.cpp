#include "sftp/local_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "util/uuid.hpp"

namespace pelorn::sftp {

namespace {

constexpr mode_t kNewFileMode = 0666;
constexpr mode_t kNeverWritableByOthers = 0002;
constexpr mode_t kPermissionBits = 0777;
// What umask(2) gives a process unless told otherwise; used when /proc cannot say.
constexpr mode_t kDefaultUmask = 022;
// Exclusive creation of a random name fails only on a collision; a few tries rule that out.
constexpr int kTemporaryNameTries = 4;

int not_regular_file_error(mode_t mode) { return S_ISDIR(mode) ? EISDIR : EINVAL; }

}  // namespace

OsResult<void> check_local_path(const std::string& path) {
  if (path.find('\0') != std::string::npos) return fail(EINVAL);
  return {};
}

mode_t current_umask() {
  // umask(2) can only read the mask by changing it, which other threads creating files would see.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Umask:", 0) != 0) continue;
    char* end = nullptr;
    const unsigned long mask = std::strtoul(line.c_str() + 6, &end, 8);
    if (end != line.c_str() + 6) return static_cast<mode_t>(mask & 0777);
  }
  return kDefaultUmask;
}

OsResult<LocalSource> open_local_source(const std::string& path) {
  PELORN_TRY(check_local_path(path));
  // Non-blocking, so a FIFO without a writer cannot stall the open before it is refused.
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return fail(errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail(errno);
  if (!S_ISREG(info.st_mode)) return fail(not_regular_file_error(info.st_mode));
  LocalSource source;
  source.fd = std::move(fd);
  source.size = static_cast<std::uint64_t>(info.st_size);
  source.permissions = info.st_mode & kPermissionBits;
  return source;
}

OsResult<std::size_t> read_at(int fd, std::span<char> into, std::uint64_t offset) {
  for (;;) {
    const ssize_t n = ::pread(fd, into.data(), into.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(errno);
  }
}

OsResult<DownloadTarget> DownloadTarget::create(const std::string& path) {
  PELORN_TRY(check_local_path(path));
  DownloadTarget t;
  t.target_ = path;
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) {
    if (!S_ISREG(info.st_mode)) return fail(not_regular_file_error(info.st_mode));
    // As truncating it in place would: a target we may not write is refused.
    util::UniqueFd probe(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!probe) return fail(errno);
    t.mode_ = info.st_mode & kPermissionBits;
  } else if (errno == ENOENT) {
    t.mode_ = kNewFileMode & ~current_umask() & ~kNeverWritableByOthers;
  } else {
    return fail(errno);
  }
  const std::filesystem::path folder = t.target_.has_parent_path() ? t.target_.parent_path() : ".";
  for (int attempt = 0; attempt < kTemporaryNameTries; ++attempt) {
    t.temporary_ = folder / (".pelorn-download-" + util::random_uuid() + ".part");
    t.fd_.reset(::open(t.temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (t.fd_) return t;
    if (errno != EEXIST) break;
  }
  const int error = errno;
  t.temporary_.clear();
  return fail(error);
}

DownloadTarget::~DownloadTarget() {
  if (committed_ || temporary_.empty()) return;
  fd_.reset();
  ::unlink(temporary_.c_str());
}

OsResult<void> DownloadTarget::write_at(std::span<const char> bytes, std::uint64_t offset) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd_.get(), bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

OsResult<void> DownloadTarget::commit() {
  if (::fchmod(fd_.get(), mode_) != 0) return fail(errno);
  // A failed close can mean the data never reached the disk (NFS, quotas): then nothing moves.
  if (::close(fd_.release()) != 0) return fail(errno);
  if (::rename(temporary_.c_str(), target_.c_str()) != 0) return fail(errno);
  committed_ = true;
  return {};
}

}  // namespace pelorn::sftp
