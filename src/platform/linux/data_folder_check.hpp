#pragma once
// Whether a data folder is its user's alone, looked at before anything in it is read or acted on.
//
// A folder that another user owns, or that another user can write to, may hold what that user put
// there: an engine record naming one of our processes, a lock of theirs, a database of theirs.
// Such a folder is refused, and so is each of the given entries in it that is another user's or
// open to their writing. Writing counts where they could reach the entry: a folder that others
// cannot enter keeps whatever is in it from them, whatever its own mode says.
//
// Of a folder or an entry that others could only read, the reading is taken away (chmod go-rwx)
// and the run goes on: nothing in it can be theirs. One that others could write is refused with the
// command that makes it the user's alone instead of narrowed on the quiet, since what is in it may
// already be theirs: the user has to look before Pelorn trusts it again. Where that command cannot
// work (a file system that keeps no modes of its own, whose mount gives them), the refusal names
// what can: the mount's options, or a data folder elsewhere.
//
// Writing by a group counts as the user's own when the group is theirs alone, as distributions
// that give each user a group of their own make it (umask 002).
#include <sys/types.h>

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace pelorn::platform::folder_check {

// `dir_fd` is the data folder `data_dir`, open; `entries` are paths relative to it, each checked
// when it is there (a link as the link and as what it leads to). Fails with a sentence that names
// the folder or entry and what is wrong with it.
Result<void> check_private(int dir_fd, const std::filesystem::path& data_dir,
                           std::span<const std::filesystem::path> entries);

// Why the data folder `data_dir` could not be opened (`error` is the open's): another user's
// folder, or a link of theirs, is named with its owner, as check_private names it; else the
// system's text.
std::string cannot_open(const std::filesystem::path& data_dir, int error);

// Who a group is: the members the group database lists by name, and the users whose primary group
// it is.
struct GroupMembers {
  std::vector<std::string> listed;
  std::vector<uid_t> primary;
};

// Whether a group is the user's (`uid`, named `name`) alone: no one else has it as their primary
// group or is listed in it, and the user has it one way or the other. A group of no one (as setgid
// programs have) is no one's.
bool group_of_user_alone(const GroupMembers& group, uid_t uid, const std::string& name);

// `path` as one word of a POSIX shell command line.
std::string shell_word(const std::string& path);

}  // namespace pelorn::platform::folder_check
