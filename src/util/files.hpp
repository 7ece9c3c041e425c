#pragma once
// File operations on paths that come from outside (the page, a folder being installed). Their
// errors are the system's text (util/os_error.hpp), and a path holding a NUL is refused before
// the system sees it: the system would read only the part before the NUL, a different path.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"
#include "util/unique_fd.hpp"

namespace pelorn::util {

// `extra_flags` below are further open flags: O_NOFOLLOW refuses a link as the final component.

// The whole content of a file as UTF-8 text. A folder fails with "Is a directory (os error 21)",
// anything else that is no regular file (FIFO, socket, device) with "Operation not supported
// (os error 95)" instead of waiting for a writer, and bytes that are not UTF-8 with "stream did
// not contain valid UTF-8".
Result<std::string> read_text_file(const std::filesystem::path& path, int extra_flags = 0);

// What a write does with a link at the final name. A name the user chose means the file it leads
// to; a name of our own in the data folder is ours to replace.
enum class LinkAtName { Follow, Replace };

// Writes all of `bytes` as the file `path` with permission bits `mode`, through a PendingFile in
// its folder synced to the disk: the name holds the old file or the whole new one, never a part.
// Something already there that is no regular file (FIFO, device, socket, folder) is refused
// before anything is written, with "not a regular file: {path}": a FIFO would otherwise hold the
// writer until someone reads it. A link at the name is followed to the file it leads to (which is
// then replaced the same way) or itself replaced, as `links` says.
Result<void> replace_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes, unsigned mode,
                          LinkAtName links);

// The two steps of replace_file, for a file too large to hold whole. First where the file goes:
// `path`, or the file a link there leads to; refused as replace_file refuses it, before anything is
// written.
Result<std::filesystem::path> replacement_target(const std::filesystem::path& path, LinkAtName links);
class PendingFile;
// Then the file itself, written by `fill` into a PendingFile beside `target` and put in its place
// once `fill` succeeded and the file is on the disk. A failure leaves the old file.
Result<void> replace_file_with(const std::filesystem::path& target, unsigned mode,
                               const std::function<Result<void>(PendingFile&)>& fill);

// What a folder's own file is: for commands that may act only on regular files really in their
// folder, never on what a link there points to.
enum class EntryKind { Missing, Regular, Link, Folder, Other };
// Not following a final link; an entry that cannot be examined answers the system's text.
Result<EntryKind> entry_kind(const std::filesystem::path& path);

// Deletes one directory entry that is not a folder; a link goes, never what it points to.
Result<void> remove_file(const std::filesystem::path& path);

// The whole content of a regular file. A folder fails with EISDIR's text, anything else that is
// no regular file with "not a regular file", a file above `max_bytes` with EFBIG's text.
Result<std::vector<std::uint8_t>> read_file_bytes(const std::filesystem::path& path, std::uintmax_t max_bytes,
                                                  int extra_flags = 0);

// A regular file read from its start a piece at a time, for one too large to hold whole. Opening
// refuses what read_file_bytes refuses, with the same texts.
class FileReader {
 public:
  static Result<FileReader> open(const std::filesystem::path& path, std::uintmax_t max_bytes);

  // The next bytes of the file, valid until the next call; empty at its end. The file ends where
  // it ended when it was opened, or earlier if it shrinks meanwhile.
  Result<std::span<const std::uint8_t>> next();

 private:
  FileReader(int fd, std::uintmax_t size);

  UniqueFd fd_;
  std::uintmax_t left_;
  std::vector<std::uint8_t> buffer_;
};

// An unnamed file of our own in `folder` for data too large to hold in memory, written once and
// read back as often as needed. Nobody else can open it, and it is gone with the object, or with
// the process however that ends.
class ScratchFile {
 public:
  static Result<ScratchFile> create(const std::filesystem::path& folder);

  Result<void> append(std::span<const std::uint8_t> bytes);
  std::uint64_t size() const { return size_; }
  // Up to `out.size()` bytes from `offset`, fewer only at the end; the count read.
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> out) const;

 private:
  explicit ScratchFile(int fd) : fd_(fd) {}

  UniqueFd fd_;
  std::uint64_t size_ = 0;
};

// A file written under a unique temporary name in the folder of its final name and renamed over
// that name only when complete: a reader of the folder never sees half a file, a failure leaves
// any older file of that name as it was, and a link at the name is replaced, never written
// through. The temporary file is removed unless commit() succeeded. Errors: os_error_text.
class PendingFile {
 public:
  // The temporary names: short and of one length whatever the final name, so that every name the
  // folder can hold can also be written through one.
  static constexpr std::string_view kTemporaryPrefix = ".pelorn-";
  static constexpr std::size_t kTemporaryRandomChars = 6;

  // Creates ".pelorn-" and six random characters in `folder`, exclusively, with permission bits
  // `mode` (less the umask).
  static Result<PendingFile> create(const std::filesystem::path& folder, unsigned mode);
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

// Why make_owner_only_folder failed, for each caller to word in its own errors.
struct FolderError {
  enum class Step {
    Parents,     // making a missing folder above it
    Folder,      // making the folder itself
    NotAFolder,  // something that is no folder has its name; `error` is then EEXIST
  };
  Step step;
  int error;  // the system's error number
};

// Makes `folder` owner-only (0700, less the umask), and the missing folders above it with the
// usual modes. A folder already there, or a link to one, is taken as it is.
Result<void, FolderError> make_owner_only_folder(const std::filesystem::path& folder);

}  // namespace pelorn::util
