#include "util/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "util/uuid.hpp"

namespace pelorn::util {

namespace {
// Tries for a free temporary name; a clash of random names is already unlikely once.
constexpr int kCreateAttempts = 8;
}  // namespace

std::string os_error_text(int error) {
  return std::generic_category().message(error) + " (os error " + std::to_string(error) + ")";
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> UniqueFd::close() {
  const int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0) return fail(os_error_text(errno));
  return {};
}

Result<void> write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error_text(errno));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<std::vector<std::uint8_t>> read_regular_file(const std::filesystem::path& path, std::uintmax_t max_bytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return fail(os_error_text(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail(os_error_text(errno));
  if (S_ISDIR(info.st_mode)) return fail(os_error_text(EISDIR));
  if (!S_ISREG(info.st_mode)) return fail(std::string("not a regular file"));
  if (static_cast<std::uintmax_t>(info.st_size) > max_bytes) return fail(os_error_text(EFBIG));

  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(info.st_size));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error_text(errno));
    if (n == 0) break;  // shrank while we read: what is there is the file
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  return bytes;
}

Result<PendingFile> PendingFile::create(const std::filesystem::path& folder, std::string_view stem) {
  int error = 0;
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    std::filesystem::path path = folder / ("." + std::string(stem) + "." + random_uuid().substr(0, 8) + ".part");
    // The mode leaves the rest to the user's umask, as for any file the user makes.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd) return PendingFile(std::move(fd), std::move(path));
    error = errno;
    if (error != EEXIST) break;
  }
  return fail(os_error_text(error));
}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : fd_(std::move(other.fd_)), path_(std::move(other.path_)), committed_(std::exchange(other.committed_, true)) {}

PendingFile::~PendingFile() {
  if (committed_) return;
  (void)fd_.close();
  ::unlink(path_.c_str());
}

Result<void> PendingFile::finish(Sync sync) {
  if (sync == Sync::Durable && ::fsync(fd_.get()) != 0) return fail(os_error_text(errno));
  return fd_.close();
}

Result<void> PendingFile::commit(const std::filesystem::path& target) {
  if (::rename(path_.c_str(), target.c_str()) != 0) return fail(os_error_text(errno));
  committed_ = true;
  return {};
}

}  // namespace pelorn::util
