#include "recording/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>

#include "platform/folders.hpp"
#include "util/files.hpp"
#include "util/os_error.hpp"

namespace pelorn::recording {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFolder = "recordings";
constexpr std::string_view kExtension = "cast";

RecordingError os_error(int error) { return RecordingError::io(util::os_error_text(error)); }

RecordingResult<void> create_owner_only_folder(const fs::path& dir) {
  if (auto made = util::make_owner_only_folder(dir); !made) return fail(os_error(made.error().error));
  return {};
}

// As the file name's extension: the part after the last dot, unless the dot starts the name.
bool has_cast_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == kExtension;
}

struct DirClose {
  void operator()(DIR* d) const { ::closedir(d); }
};

std::string outside_folder(std::string_view input) { return "path is outside the recordings folder: " + std::string(input); }

// The checked file path for read and delete; errors are bare texts. Only a regular file is acted
// on: a link there could lead anywhere, so it counts as outside the folder, and anything else
// that is no folder counts as missing.
Result<fs::path> file_in_folder(std::string_view input) {
  auto dir = recordings_dir();
  if (!dir) return fail(std::move(dir).error().detail);
  std::error_code ec;
  const fs::path path = fs::absolute(fs::path(input), ec).lexically_normal();
  const fs::path name = path.filename();
  if (ec || name.empty() || name == "." || name == ".." || path.parent_path() != dir->lexically_normal())
    return fail(outside_folder(input));
  PELORN_TRY_ASSIGN(const util::EntryKind kind, util::entry_kind(path));
  switch (kind) {
    case util::EntryKind::Regular:
      return path;
    case util::EntryKind::Link:
      return fail(outside_folder(input));
    case util::EntryKind::Folder:
      return fail(util::os_error_text(EISDIR));
    case util::EntryKind::Missing:
    case util::EntryKind::Other:
      break;
  }
  return fail(util::os_error_text(ENOENT));
}

}  // namespace

void write_json(bridge::JsonWriter& w, const RecordingInfo& info) {
  w.begin_object().field("filename", info.filename).field("path", info.path).field("size", info.size).end_object();
}

RecordingResult<fs::path> recordings_dir() {
  auto data = platform::data_dir();
  if (!data) return fail(RecordingError::io("no data directory"));
  return *data / kFolder;
}

RecordingResult<Recorder> new_recorder(std::string_view session_id, std::uint32_t cols, std::uint32_t rows,
                                       std::optional<std::string> title, util::UtcTime now) {
  PELORN_TRY_ASSIGN(const fs::path dir, recordings_dir());
  PELORN_TRY(create_owner_only_folder(dir));
  PELORN_TRY_ASSIGN(const std::string name, recording_file_name(session_id, now));
  return Recorder{dir / name, recording_header(cols, rows, std::move(title), now), {}};
}

RecordingResult<std::string> write_recording(const Recorder& recorder) {
  const std::string text = cast_text(recorder);
  auto written = util::replace_file(recorder.path, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, 0600,
                                      util::LinkAtName::Replace);
  if (!written) return fail(RecordingError::io(std::move(written).error()));
  return recorder.path.string();
}

RecordingResult<std::vector<RecordingInfo>> list_recordings() {
  PELORN_TRY_ASSIGN(const fs::path dir, recordings_dir());
  std::vector<RecordingInfo> out;
  struct stat info{};
  if (::stat(dir.c_str(), &info) != 0) return out;  // never created, or out of reach

  std::unique_ptr<DIR, DirClose> listing(::opendir(dir.c_str()));
  if (!listing) return fail(os_error(errno));
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) {
      if (errno != 0) return fail(os_error(errno));
      break;
    }
    const std::string name = entry->d_name;
    if (!has_cast_extension(name)) continue;
    struct stat file{};
    if (::fstatat(::dirfd(listing.get()), name.c_str(), &file, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // deleted since the listing read it
      return fail(os_error(errno));
    }
    out.push_back({name, (dir / name).string(), static_cast<std::uint64_t>(file.st_size)});
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.filename > b.filename; });
  return out;
}

Result<std::string> read_recording(std::string_view path) {
  PELORN_TRY_ASSIGN(const fs::path file, file_in_folder(path));
  // Not following a link that appeared since the check.
  return util::read_text_file(file, O_NOFOLLOW);
}

Result<void> delete_recording(std::string_view path) {
  PELORN_TRY_ASSIGN(const fs::path file, file_in_folder(path));
  return util::remove_file(file);
}

}  // namespace pelorn::recording
