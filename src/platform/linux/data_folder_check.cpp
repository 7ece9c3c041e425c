#include "platform/linux/data_folder_check.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <optional>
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

// Room for one entry of the user or group database, as the system suggests.
std::vector<char> entry_buffer(int which) {
  const long size = ::sysconf(which);
  return std::vector<char>(size > 0 ? static_cast<size_t>(size) : 16384);
}

std::optional<passwd> user_entry(uid_t uid, std::vector<char>& buffer) {
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
  return entry;
}

std::string user_text(uid_t uid) {
  std::vector<char> buffer = entry_buffer(_SC_GETPW_R_SIZE_MAX);
  auto entry = user_entry(uid, buffer);
  if (entry && entry->pw_name && *entry->pw_name) return fmt::format("{} (uid {})", entry->pw_name, uid);
  return fmt::format("uid {}", uid);
}

struct KnownGroup {
  std::string name;
  GroupMembers members;
};

// The group by its id, with the users whose primary group it is; none when the group database has
// no such group.
std::optional<KnownGroup> known_group(gid_t gid) {
  std::vector<char> buffer = entry_buffer(_SC_GETGR_R_SIZE_MAX);
  group entry{};
  group* found = nullptr;
  while (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == ERANGE) buffer.resize(buffer.size() * 2);
  if (!found) return std::nullopt;
  KnownGroup known{found->gr_name ? found->gr_name : "", {}};
  for (char** member = found->gr_mem; member && *member; ++member) known.members.listed.emplace_back(*member);

  // Only a walk through every user finds whose primary group it is, as Debian's OpenSSH walks for
  // its check of the same. The walk's place is the process's own; only start-up walks it.
  std::vector<char> user_buffer = entry_buffer(_SC_GETPW_R_SIZE_MAX);
  ::setpwent();
  for (;;) {
    passwd user{};
    passwd* next = nullptr;
    const int error = ::getpwent_r(&user, user_buffer.data(), user_buffer.size(), &next);
    if (error == ERANGE) {
      user_buffer.resize(user_buffer.size() * 2);
      continue;
    }
    if (error != 0 || !next) break;
    if (user.pw_gid == gid) known.members.primary.push_back(user.pw_uid);
  }
  ::endpwent();
  return known;
}

std::string mode_text(mode_t mode) { return fmt::format("{:04o}", mode & 07777); }

// Who other than the user could write what has `info`, reached through folders whose enter bits
// are `reach`, with its mode: "" when no one.
std::string other_writers(const struct stat& info, mode_t reach) {
  const std::string mode = mode_text(info.st_mode);
  if ((reach & S_IXOTH) && (info.st_mode & S_IWOTH)) return fmt::format("other users (mode {})", mode);
  if (!(reach & S_IXGRP) || !(info.st_mode & S_IWGRP)) return "";
  const auto group = known_group(info.st_gid);
  const uid_t me = ::geteuid();
  std::vector<char> buffer = entry_buffer(_SC_GETPW_R_SIZE_MAX);
  const auto user = user_entry(me, buffer);
  if (group && user && user->pw_name && group_of_user_alone(group->members, me, user->pw_name)) return "";
  const std::string named = group && !group->name.empty() ? fmt::format("the group {}, gid {}", group->name, info.st_gid)
                                                          : fmt::format("the group with gid {}", info.st_gid);
  return fmt::format("{} (mode {}), which is not yours alone", named, mode);
}

std::string cannot_examine(const fs::path& path) {
  return fmt::format("cannot examine {}: {}", path.string(), util::os_error_text(errno));
}

int chmod_at(int dir_fd, const fs::path& rel, mode_t mode) {
  return rel.empty() ? ::fchmod(dir_fd, mode) : ::fchmodat(dir_fd, rel.c_str(), mode, 0);
}

// Whether a chmod of what is at `rel` in `dir_fd` (the folder itself for "", what a link leads to
// for a link) takes, tried with the write bits of others taken away and put back at once: the user
// is to look before Pelorn trusts it. On a file system that keeps no modes (vfat, exFAT, a CIFS
// share without Unix extensions) a chmod succeeds and changes nothing, or fails.
bool chmod_takes(int dir_fd, const fs::path& rel, mode_t mode) {
  const mode_t narrowed = mode & 07777 & ~(S_IWGRP | S_IWOTH);
  if (chmod_at(dir_fd, rel, narrowed) != 0) return false;
  struct stat after{};
  const int looked = rel.empty() ? ::fstat(dir_fd, &after) : ::fstatat(dir_fd, rel.c_str(), &after, 0);
  // The access bits only: the system may drop a set-group-id bit on the way.
  if (looked != 0 || (after.st_mode & 0777) != (narrowed & 0777)) return false;
  if (chmod_at(dir_fd, rel, mode & 07777) != 0)
    logger().warn("cannot give {} its mode {} back: {}", rel.empty() ? "the data folder" : rel.string(),
                  mode_text(mode), util::os_error_text(errno));
  return true;
}

// The refusal of `what`, which `who` can write: the fix it names is the one that works where it
// lies, tried on what is at `rel` in `dir_fd` (see chmod_takes).
std::string open_to_others(int dir_fd, const fs::path& rel, const std::string& what, const std::string& who,
                           const fs::path& fix, mode_t mode) {
  const std::string said = fmt::format("{} can be written by {}, so what is in it may not be yours: look through it", what, who);
  if (chmod_takes(dir_fd, rel, mode))
    return fmt::format("{}, then make it yours alone with chmod go-rwx {}", said, shell_word(fix.string()));
  return said + "; a chmod cannot change its mode, which its file system takes from how it is mounted, so mount it so "
                "that only you can write there (the options umask or dmask for vfat and exFAT, file_mode and dir_mode "
                "for a CIFS share), or set XDG_DATA_HOME to a folder on a file system that keeps modes";
}

// Takes the others' bits away from what is at `rel` in `dir_fd` (the folder itself for ""). Only
// tidiness once others can reach nothing: a failure is logged, never fatal.
void narrow(int dir_fd, const fs::path& rel, const fs::path& shown, mode_t mode) {
  if ((mode & kOthersBits) == 0) return;
  if (chmod_at(dir_fd, rel, mode & 07777 & ~kOthersBits) != 0)
    logger().warn("cannot make {} its owner's alone: {}", shown.string(), util::os_error_text(errno));
}

std::string another_users_folder(const fs::path& data_dir, uid_t owner) {
  return fmt::format("the data folder {} belongs to another user, {}: Pelorn keeps its data only in a folder of your "
                     "own (XDG_DATA_HOME says where)",
                     data_dir.string(), user_text(owner));
}

std::string another_users_link(const fs::path& data_dir, uid_t owner) {
  return fmt::format("the data folder {} is a link of another user, {}: Pelorn keeps its data only in a folder of "
                     "your own (XDG_DATA_HOME says where)",
                     data_dir.string(), user_text(owner));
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
    if (const std::string who = other_writers(info, reach); !who.empty())
      return fail(open_to_others(dir_fd, rel, shown.string(), who, shown, info.st_mode));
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
  if (const std::string who = other_writers(target, kOthersEnter); !who.empty())
    return fail(open_to_others(dir_fd, rel, what, who, destination, target.st_mode));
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
  if (by_link && name.st_uid != me) return fail(another_users_link(data_dir, name.st_uid));
  struct stat info{};
  if (::fstat(dir_fd, &info) != 0) return fail(cannot_examine(data_dir));
  if (info.st_uid != me) return fail(another_users_folder(data_dir, info.st_uid));
  // Whoever can reach the folder's parent can reach the folder: every class counts.
  if (const std::string who = other_writers(info, kOthersEnter); !who.empty())
    return fail(open_to_others(dir_fd, {}, "the data folder " + data_dir.string(), who, data_dir, info.st_mode));

  for (const auto& rel : entries) PELORN_TRY(check_entry(dir_fd, data_dir, rel, info.st_mode & kOthersEnter));
  // A folder reached through a link is the user's choice of place, left as it is (as the database's
  // own narrowing leaves it).
  if (!by_link) narrow(dir_fd, {}, data_dir, info.st_mode);
  return {};
}

std::string cannot_open(const fs::path& data_dir, int error) {
  const uid_t me = ::geteuid();
  struct stat info{};
  if (::lstat(data_dir.c_str(), &info) == 0 && S_ISLNK(info.st_mode) && info.st_uid != me)
    return another_users_link(data_dir, info.st_uid);
  if (::stat(data_dir.c_str(), &info) == 0 && info.st_uid != me) return another_users_folder(data_dir, info.st_uid);
  return fmt::format("cannot open {}: {}", data_dir.string(), util::os_error_text(error));
}

bool group_of_user_alone(const GroupMembers& group, uid_t uid, const std::string& name) {
  const bool listed_alone =
      std::all_of(group.listed.begin(), group.listed.end(), [&](const std::string& member) { return member == name; });
  const bool primary_alone =
      std::all_of(group.primary.begin(), group.primary.end(), [&](uid_t member) { return member == uid; });
  return listed_alone && primary_alone && (!group.listed.empty() || !group.primary.empty());
}

}  // namespace pelorn::platform::folder_check
