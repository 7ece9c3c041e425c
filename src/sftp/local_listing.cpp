/*
 * Reads a local folder into entries ready for the page. list_local_dir opens the folder, looks at
 * each visible name relative to that open descriptor, and turns the name into valid UTF-8 before
 * storing it. The result then passes through sort_local_entries, which builds its comparison keys
 * from those cleaned names.
 */
#include "sftp/local_listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "util/os_error.hpp"

namespace pelorn::sftp {

namespace {
struct DirClose {
  void operator()(DIR* d) const { ::closedir(d); }
};
}  // namespace

void write_json(bridge::JsonWriter& w, const LocalEntry& e) {
  w.begin_object().field("name", e.name).field("isDir", e.is_dir).field("size", e.size).end_object();
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<int32_t>(bytes.size()))).toUTF8String(out);
  return out;
}

std::string lowercase_key(std::string_view name) {
  std::string out;
  // The root locale keeps the user's language out of the order: "I" becomes "i" even where Turkish
  // rules would give a dotless letter.
  icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

void sort_local_entries(std::vector<LocalEntry>& entries) {
  struct Keyed {
    std::string key;
    LocalEntry entry;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(entries.size());
  // Each key is computed once here, not in every comparison. Braced initialisers run left to
  // right, so the name is read before the entry is moved away.
  for (auto& e : entries) keyed.push_back({lowercase_key(e.name), std::move(e)});
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.entry.is_dir != b.entry.is_dir) return a.entry.is_dir;
    return a.key < b.key;  // std::string compares as unsigned bytes: UTF-8 order
  });
  for (size_t i = 0; i < keyed.size(); ++i) entries[i] = std::move(keyed[i].entry);
}

Result<std::vector<LocalEntry>> list_local_dir(const std::string& path) {
  if (path.empty()) return fail(util::os_error_text(ENOENT));
  // The system would read only up to the NUL, which names another folder.
  if (path.find('\0') != std::string::npos) return fail(util::os_error_text(EINVAL));
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(util::os_error_text(errno));
  // On success the DIR owns the descriptor and closedir closes it; on failure it is still ours to
  // close.
  std::unique_ptr<DIR, DirClose> dir(::fdopendir(fd));
  if (!dir) {
    // Saved first, because close may overwrite errno.
    const int error = errno;
    ::close(fd);
    return fail(util::os_error_text(error));
  }
  std::vector<LocalEntry> entries;
  while (const dirent* d = ::readdir(dir.get())) {
    const std::string_view name = d->d_name;
    if (name.empty() || name.front() == '.') continue;
    struct stat info {};
    // For a link this gives the link's own type and size, so a link to a folder sorts among the
    // files.
    if (::fstatat(::dirfd(dir.get()), d->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    entries.push_back({lossy_utf8(name), S_ISDIR(info.st_mode), static_cast<std::uint64_t>(info.st_size)});
  }
  sort_local_entries(entries);
  return entries;
}

}  // namespace pelorn::sftp
