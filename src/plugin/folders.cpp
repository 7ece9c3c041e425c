#include "plugin/folders.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include "util/os_error.hpp"

namespace pelorn::plugin {

namespace fs = std::filesystem;

namespace {

struct FolderId {
  dev_t dev;
  ino_t ino;
  bool operator==(const FolderId&) const = default;
};

Result<FolderId> folder_id(const fs::path& path) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) return fail(util::os_error_text(errno));
  return FolderId{info.st_dev, info.st_ino};
}

Failure<std::string> os_failure(const std::error_code& ec) { return fail(util::os_error_text(ec.value())); }

// `open` holds the folders of both sides that the copy is inside right now.
Result<void> copy_into(const fs::path& source, const fs::path& target, std::vector<FolderId>& open) {
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return os_failure(ec);
  PELORN_TRY_ASSIGN(const FolderId from, folder_id(source));
  if (std::find(open.begin(), open.end(), from) != open.end()) return fail(util::os_error_text(ELOOP));
  PELORN_TRY_ASSIGN(const FolderId to, folder_id(target));
  open.push_back(from);
  open.push_back(to);

  std::error_code listing;
  for (fs::directory_iterator it(source, listing), end; it != end; it.increment(listing)) {
    const fs::path& from_path = it->path();
    const fs::path to_path = target / from_path.filename();
    const fs::file_status status = fs::status(from_path, ec);
    if (ec) return os_failure(ec);
    if (fs::is_directory(status)) {
      PELORN_TRY(copy_into(from_path, to_path, open));
    } else if (fs::is_regular_file(status)) {
      fs::copy_file(from_path, to_path, fs::copy_options::overwrite_existing, ec);
      if (ec) return os_failure(ec);
    } else {
      // Never opened: a FIFO would wait for a writer, a device could be endless.
      return fail(util::os_error_text(ENOTSUP));
    }
  }
  if (listing) return os_failure(listing);
  open.resize(open.size() - 2);
  return {};
}

fs::path resolved(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(path, ec);
  if (ec) out = fs::absolute(path, ec).lexically_normal();
  // "a/b/" names the same folder as "a/b".
  if (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
  return out;
}

bool same_or_inside(const fs::path& inner, const fs::path& outer) {
  return std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end()).first == outer.end();
}

}  // namespace

Result<void> copy_dir_recursive(const fs::path& source, const fs::path& target) {
  std::vector<FolderId> open;
  return copy_into(source, target, open);
}

bool folders_overlap(const fs::path& a, const fs::path& b) {
  const fs::path ra = resolved(a);
  const fs::path rb = resolved(b);
  return same_or_inside(ra, rb) || same_or_inside(rb, ra);
}

Result<void> remove_tree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return os_failure(ec);
  return {};
}

}  // namespace pelorn::plugin
