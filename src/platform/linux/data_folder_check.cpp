#include "platform/linux/data_folder_check.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "util/log.hpp"
#include "util/os_error.hpp"

namespace pelorn::platform::folder_check {

namespace {

namespace fs = std::filesystem;

const auto& logger() {
  static const auto log = util::log::get("pelorn::platform::data_folder_check");
  return log;
}

constexpr mode_t kOthersBits = S_IRWXG | S_IRWXO;
// Who may enter a folder: its group's members and everyone else, each by their own bit.
constexpr mode_t kOthersEnter = S_IXGRP | S_IXOTH;

std::string user_text(uid_t uid) {
  const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name &&
      *found->pw_name)
    return fmt::format("{} (uid {})", found->pw_name, uid);
  return fmt::format("uid {}", uid);
}

std::string mode_text(mode_t mode) { return fmt::format("{:04o}", mode & 07777); }

// The write bits of `mode` that another user could use: those of the classes that can reach it
// (`reach` holds the enter bits of every folder on the way).
mode_t others_can_write(mode_t mode, mode_t reach) {
  mode_t bits = 0;
  if (reach & S_IXGRP) bits |= mode & S_IWGRP;
  if (reach & S_IXOTH) bits |= mode & S_IWOTH;
  return bits;
}

std::string cannot_examine(const fs::path& path) {
  return fmt::format("cannot examine {}: {}", path.string(), util::os_error_text(errno));
}

std::string open_to_others(const std::string& what, const fs::path& fix, mode_t mode) {
  return fmt::format("{} can be written by other users (mode {}), so what is in it may not be yours: look through it, "
                     "then make it yours alone with chmod go-rwx {}",
                     what, mode_text(mode), shell_word(fix.string()));
}

// Takes the others' bits away from what is at `rel` in `dir_fd` (the folder itself for ""). Only
// tidiness once others can reach nothing: a failure is logged, never fatal.
void narrow(int dir_fd, const fs::path& rel, const fs::path& shown, mode_t mode) {
  if ((mode & kOthersBits) == 0) return;
  const mode_t narrowed = mode & 07777 & ~kOthersBits;
  const int done = rel.empty() ? ::fchmod(dir_fd, narrowed) : ::fchmodat(dir_fd, rel.c_str(), narrowed, 0);
  if (done != 0) logger().warn("cannot make {} its owner's alone: {}", shown.string(), util::os_error_text(errno));
}

Result<void> check_entry(int dir_fd, const fs::path& data_dir, const fs::path& rel, mode_t reach) {
  const uid_t me = ::geteuid();
  // Each folder on the way lets in only those who may enter it.
  fs::path on_the_way;
  for (auto part = rel.begin(); std::next(part) != rel.end(); ++part) {
    on_the_way /= *part;
    struct stat folder{};
    if (::fstatat(dir_fd, on_the_way.c_str(), &folder, 0) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return {};
      return fail(cannot_examine(data_dir / on_the_way));
    }
    reach &= folder.st_mode;
  }

  const fs::path shown = data_dir / rel;
  struct stat info{};
  if (::fstatat(dir_fd, rel.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return fail(cannot_examine(shown));
  }
  if (info.st_uid != me)
    return fail(fmt::format("{} belongs to another user, {}: remove it, or make it yours if you put it there",
                            shown.string(), user_text(info.st_uid)));
  if (!S_ISLNK(info.st_mode)) {
    if (others_can_write(info.st_mode, reach)) return fail(open_to_others(shown.string(), shown, info.st_mode));
    narrow(dir_fd, rel, shown, info.st_mode);
    return {};
  }

  // A link leads anywhere, so every class that could write what it leads to counts. What it leads
  // to is not the data folder's own, and keeps its mode.
  struct stat target{};
  if (::fstatat(dir_fd, rel.c_str(), &target, 0) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};  // it leads nowhere: there is nothing to read
    return fail(cannot_examine(shown));
  }
  std::error_code ec;
  fs::path destination = fs::canonical(shown, ec);
  if (ec) destination = shown;
  const std::string what = fmt::format("{}, where {} leads,", destination.string(), shown.string());
  if (target.st_uid != me)
    return fail(fmt::format("{} belongs to another user, {}: remove the link, or make it lead to what is yours", what,
                            user_text(target.st_uid)));
  if (others_can_write(target.st_mode, kOthersEnter)) return fail(open_to_others(what, destination, target.st_mode));
  return {};
}

}  // namespace

std::string shell_word(const std::string& path) {
  const bool plain = !path.empty() && std::all_of(path.begin(), path.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '/' || c == '.' || c == '_' || c == '-' || c == '+' || c == ',' || c == ':' ||
           c == '@' || c == '%';
  });
  if (plain) return path;
  std::string word = "'";
  for (const char c : path) {
    if (c == '\'') word += "'\\''";
    else word += c;
  }
  return word + "'";
}

Result<void> check_private(int dir_fd, const fs::path& data_dir, std::span<const fs::path> entries) {
  const uid_t me = ::geteuid();
  struct stat name{};
  const bool by_link = ::lstat(data_dir.c_str(), &name) == 0 && S_ISLNK(name.st_mode);
  // Whoever owns the link decides where the data goes.
  if (by_link && name.st_uid != me)
    return fail(fmt::format("the data folder {} is a link of another user, {}: Pelorn keeps its data only in a folder "
                            "of your own (XDG_DATA_HOME says where)",
                            data_dir.string(), user_text(name.st_uid)));
  struct stat info{};
  if (::fstat(dir_fd, &info) != 0) return fail(cannot_examine(data_dir));
  if (info.st_uid != me)
    return fail(fmt::format("the data folder {} belongs to another user, {}: Pelorn keeps its data only in a folder of "
                            "your own (XDG_DATA_HOME says where)",
                            data_dir.string(), user_text(info.st_uid)));
  // Whoever can reach the folder's parent can reach the folder: every class counts.
  if (others_can_write(info.st_mode, kOthersEnter))
    return fail(open_to_others("the data folder " + data_dir.string(), data_dir, info.st_mode));

  for (const auto& rel : entries) PELORN_TRY(check_entry(dir_fd, data_dir, rel, info.st_mode & kOthersEnter));
  // A folder reached through a link is the user's choice of place, left as it is (as the database's
  // own narrowing leaves it).
  if (!by_link) narrow(dir_fd, {}, data_dir, info.st_mode);
  return {};
}

}  // namespace pelorn::platform::folder_check
