/*
 * Reads, replaces and deletes files through Linux system calls, turning failed calls into error
 * results that mostly carry the system's text. The readers share open_regular_file, which checks
 * the kind of file on the open descriptor and hands that descriptor on to an owner in the caller.
 * Replacing runs in a fixed order: replacement_target settles the final path, PendingFile::create
 * makes a temporary file beside it, fill writes it, finish syncs and closes it, and commit renames
 * it. Leaving that chain early destroys the PendingFile, which removes the temporary file.
 */
#include "util/files.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <utility>

#include "util/os_error.hpp"
#include "util/unique_fd.hpp"
#include "util/utf8.hpp"

namespace pelorn::util {

namespace {

constexpr const char* kNulInPath = "file name contained an unexpected NUL byte";

// native() keeps its full length, so a NUL inside is found here, while c_str() would end at it.
bool has_nul(const std::filesystem::path& path) { return path.native().find('\0') != std::string::npos; }

// Writes all of `bytes`, resuming after interruptions and short writes.
Result<void> write_all(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, bytes + done, size - done);
    // EINTR means nothing was written by this call, so the same range is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error_text(errno));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Tries for a free temporary name; a clash of random names is already unlikely once.
constexpr int kCreateAttempts = 8;

// Six of these hold 36 bits, plenty for names that live only as long as one write.
constexpr std::string_view kNameChars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-";

std::string temporary_name() {
  unsigned char random[PendingFile::kTemporaryRandomChars];
  std::size_t got = 0;
  while (got < sizeof random) {
    const ssize_t n = ::getrandom(random + got, sizeof random - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error("the system's random source failed");
    got += static_cast<std::size_t>(n);
  }
  std::string name(PendingFile::kTemporaryPrefix);
  // The 64 characters divide the 256 byte values evenly, so each is equally likely: byte 200 gives
  // index 8, an 'i'.
  for (const unsigned char byte : random) name += kNameChars[byte % kNameChars.size()];
  return name;
}

// A new file of a free temporary name in `folder`, opened with `access` (O_WRONLY, O_RDWR): its
// descriptor, which the caller closes, and its path.
Result<std::pair<int, std::filesystem::path>> create_temporary(const std::filesystem::path& folder, int access,
                                                               unsigned mode) {
  int error = 0;
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    std::filesystem::path path = folder / temporary_name();
    // O_EXCL makes the open fail on a name already taken, even by a link, so another's file is
    // never opened or cut short.
    const int fd = ::open(path.c_str(), access | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) return std::pair(fd, std::move(path));
    error = errno;
    // Only a clash is worth another name; a missing folder or denied access would fail the same
    // way again. After eight clashes the caller gets EEXIST's text.
    if (error != EEXIST) break;
  }
  return fail(os_error_text(error));
}

struct OpenedFile {
  int fd;  // the caller closes it
  std::uintmax_t size;
};

// Opens a regular file for reading. Non-blocking, so a FIFO without a writer cannot stall the
// open; a folder fails with EISDIR's text, anything else that is no regular file with
// `not_regular`.
Result<OpenedFile> open_regular_file(const std::filesystem::path& path, std::string_view not_regular,
                                     int extra_flags) {
  if (has_nul(path)) return fail(kNulInPath);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | extra_flags);
  if (fd < 0) return fail(os_error_text(errno));
  // Closes the descriptor on the early returns below; release() gives it up once the caller is to
  // have it.
  UniqueFd closer(fd);
  struct stat info{};
  // Asking the descriptor and not the path means the file checked is the very one that will be
  // read, even if the name is given to another file meanwhile.
  if (::fstat(fd, &info) != 0) return fail(os_error_text(errno));
  if (S_ISDIR(info.st_mode)) return fail(os_error_text(EISDIR));
  if (!S_ISREG(info.st_mode)) return fail(std::string(not_regular));
  closer.release();
  return OpenedFile{fd, static_cast<std::uintmax_t>(info.st_size)};
}

}  // namespace

Result<std::string> read_text_file(const std::filesystem::path& path, int extra_flags) {
  PELORN_TRY_ASSIGN(const OpenedFile file, open_regular_file(path, os_error_text(ENOTSUP), extra_flags));
  const int fd = file.fd;
  UniqueFd closer(fd);

  std::string text;
  char buffer[16384];
  // Reads until the end and not up to file.size, so text added since the open is included.
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error_text(errno));
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  // Checked on the joined text, since a character of several bytes may be split between two reads.
  if (utf8_error(text)) return fail("stream did not contain valid UTF-8");
  return text;
}

Result<void> replace_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes, unsigned mode,
                          LinkAtName links) {
  PELORN_TRY_ASSIGN(const std::filesystem::path target, replacement_target(path, links));
  return replace_file_with(target, mode, [bytes](PendingFile& file) { return file.write(bytes); });
}

Result<std::filesystem::path> replacement_target(const std::filesystem::path& path, LinkAtName links) {
  if (has_nul(path)) return fail(kNulInPath);
  std::filesystem::path target = path;
  struct stat info{};
  // lstat describes the link itself, so `links` can decide about it. ENOENT means the name is
  // free, and `path` is the target as it stands.
  if (::lstat(path.c_str(), &info) == 0) {
    if (S_ISLNK(info.st_mode) && links == LinkAtName::Follow) {
      std::error_code ec;
      // With the link resolved, the temporary file is made in the real file's folder and the
      // rename leaves the link in place: for a link /a/x to /b/y the target is /b/y.
      target = std::filesystem::weakly_canonical(path, ec);
      if (ec) return fail(os_error_text(ec.value()));
      if (::stat(target.c_str(), &info) != 0) info.st_mode = S_IFREG;  // a dangling link: its file is made
    }
    // After Follow, `info` describes what the link leads to, so a link seen here is one that is to
    // be replaced.
    if (!S_ISREG(info.st_mode) && !S_ISLNK(info.st_mode)) return fail("not a regular file: " + path.string());
  } else if (errno != ENOENT) {
    return fail(os_error_text(errno));
  }
  return target;
}

Result<void> replace_file_with(const std::filesystem::path& target, unsigned mode,
                               const std::function<Result<void>(PendingFile&)>& fill) {
  // A bare name such as "notes.txt" has no parent path; its folder is the current one. Being in
  // the target's folder keeps the rename within one file system.
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  PELORN_TRY_ASSIGN(PendingFile file, PendingFile::create(folder, mode));
  PELORN_TRY(fill(file));
  // Must come before commit: the contents have to be on the disk before the name points to them.
  PELORN_TRY(file.finish(PendingFile::Sync::Durable));
  return file.commit(target);
}

Result<EntryKind> entry_kind(const std::filesystem::path& path) {
  if (has_nul(path)) return fail(kNulInPath);
  struct stat info{};
  if (::lstat(path.c_str(), &info) != 0) {
    // ENOTDIR means that something above the entry is not a folder, so the entry cannot exist
    // either.
    if (errno == ENOENT || errno == ENOTDIR) return EntryKind::Missing;
    return fail(os_error_text(errno));
  }
  if (S_ISREG(info.st_mode)) return EntryKind::Regular;
  if (S_ISLNK(info.st_mode)) return EntryKind::Link;
  if (S_ISDIR(info.st_mode)) return EntryKind::Folder;
  return EntryKind::Other;
}

Result<void> remove_file(const std::filesystem::path& path) {
  if (has_nul(path)) return fail(kNulInPath);
  if (::unlink(path.c_str()) != 0) return fail(os_error_text(errno));
  return {};
}

Result<std::vector<std::uint8_t>> read_file_bytes(const std::filesystem::path& path, std::uintmax_t max_bytes,
                                                  int extra_flags) {
  PELORN_TRY_ASSIGN(const OpenedFile file, open_regular_file(path, "not a regular file", extra_flags));
  const int fd = file.fd;
  UniqueFd closer(fd);
  // Checked before the buffer is allocated, so `max_bytes` also bounds the memory taken.
  if (file.size > max_bytes) return fail(os_error_text(EFBIG));

  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(file.size));
  std::size_t done = 0;
  // Stops at the size found on opening; bytes added to the file since then are not read.
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error_text(errno));
    if (n == 0) break;  // shrank while we read: what is there is the file
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  return bytes;
}

// Large enough that the system calls cost nothing beside what is done with the bytes.
constexpr std::size_t kReadPiece = std::size_t{1} << 20;

Result<FileReader> FileReader::open(const std::filesystem::path& path, std::uintmax_t max_bytes) {
  PELORN_TRY_ASSIGN(const OpenedFile file, open_regular_file(path, "not a regular file", 0));
  // The reader owns the descriptor from here, so the size check below can return without leaking
  // it.
  FileReader reader(file.fd, file.size);
  if (file.size > max_bytes) return fail(os_error_text(EFBIG));
  return reader;
}

FileReader::FileReader(int fd, std::uintmax_t size) : fd_(fd), left_(size), buffer_(kReadPiece) {}

// Hands out at most one buffer's worth and counts left_ down. With full reads, a file of 2.5 MiB
// comes as 1 MiB, 1 MiB, 0.5 MiB and then an empty span.
Result<std::span<const std::uint8_t>> FileReader::next() {
  for (;;) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uintmax_t>(left_, buffer_.size()));
    if (want == 0) return std::span<const std::uint8_t>();
    const ssize_t n = ::read(fd_.get(), buffer_.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error_text(errno));
    // A read of 0 with bytes still expected means the file shrank; clearing left_ makes later
    // calls answer empty too.
    left_ = n == 0 ? 0 : left_ - static_cast<std::uintmax_t>(n);
    return std::span<const std::uint8_t>(buffer_.data(), static_cast<std::size_t>(n));
  }
}

Result<ScratchFile> ScratchFile::create(const std::filesystem::path& folder) {
  if (has_nul(folder)) return fail(kNulInPath);
  // O_TMPFILE makes a file without a name, which the system frees when its last descriptor closes.
  // O_RDWR because the data is read back through the same descriptor.
  const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return ScratchFile(fd);
  // A file system without unnamed files: a named one, unnamed at once.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return fail(os_error_text(errno));
  PELORN_TRY_ASSIGN(const auto created, create_temporary(folder, O_RDWR, 0600));
  ::unlink(created.second.c_str());
  return ScratchFile(created.first);
}

Result<void> ScratchFile::append(std::span<const std::uint8_t> bytes) {
  PELORN_TRY(write_all(fd_.get(), bytes.data(), bytes.size()));
  // Reached only once the whole piece is written, so size_ does not count a failed append.
  size_ += bytes.size();
  return {};
}

// pread leaves the descriptor's own position alone, so reads do not move where the next append
// goes. With 120 bytes in the file, asking for 50 from offset 100 returns 20.
Result<std::size_t> ScratchFile::read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd_.get(), out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error_text(errno));
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

Result<PendingFile> PendingFile::create(const std::filesystem::path& folder, unsigned mode) {
  if (has_nul(folder)) return fail(kNulInPath);
  PELORN_TRY_ASSIGN(auto created, create_temporary(folder, O_WRONLY, mode));
  return PendingFile(created.first, std::move(created.second));
}

// The source is left with no descriptor and marked committed, so its destructor neither closes the
// file nor deletes it under the new owner.
PendingFile::PendingFile(PendingFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), committed_(std::exchange(other.committed_, true)) {}

PendingFile::~PendingFile() {
  if (fd_ >= 0) ::close(fd_);
  // Also runs after a successful finish() that no commit() followed. After a commit the temporary
  // name is no longer ours to delete.
  if (!committed_) ::unlink(path_.c_str());
}

Result<void> PendingFile::write(std::span<const std::uint8_t> bytes) { return write_all(fd_, bytes.data(), bytes.size()); }

Result<void> PendingFile::finish(Sync sync) {
  // Must precede the close, as it needs the open descriptor. If it fails, fd_ is still set and the
  // destructor closes it.
  if (sync == Sync::Durable && ::fsync(fd_) != 0) return fail(os_error_text(errno));
  // On some file systems a failed write shows only here.
  const int fd = std::exchange(fd_, -1);
  // fd_ is already -1 by now, so even after a failed close the destructor does not close the same
  // number again, which may belong to another file by then.
  if (::close(fd) != 0) return fail(os_error_text(errno));
  return {};
}

Result<void> PendingFile::commit(const std::filesystem::path& target) {
  // rename swaps the name in one step, so whoever opens `target` gets either the old file or the
  // new one.
  if (::rename(path_.c_str(), target.c_str()) != 0) return fail(os_error_text(errno));
  committed_ = true;
  return {};
}

Result<void, FolderError> make_owner_only_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), ec);
  if (ec) return fail(FolderError{FolderError::Step::Parents, ec.value()});
  // Tries to make the folder without looking first, so one that appears in between is handled as
  // EEXIST. The parents were made separately because only this last folder gets 0700.
  if (::mkdir(folder.c_str(), 0700) == 0) return {};
  const int error = errno;
  if (error != EEXIST) return fail(FolderError{FolderError::Step::Folder, error});
  // `error` and not `ec` is reported, so this step carries EEXIST even when the check itself
  // failed.
  if (!std::filesystem::is_directory(folder, ec)) return fail(FolderError{FolderError::Step::NotAFolder, error});
  return {};
}

}  // namespace pelorn::util
