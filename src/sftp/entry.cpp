/*
 * Turns the attributes a server sent for a directory entry into the record the page receives, and
 * writes that record as JSON; file type and permission text both come from the one mode word.
 */
#include "sftp/entry.hpp"

namespace pelorn::sftp {

namespace {
constexpr std::uint32_t kTypeMask = 0170000;
constexpr std::uint32_t kTypeDirectory = 0040000;
constexpr std::uint32_t kTypeSymlink = 0120000;
}  // namespace

std::string permission_text(std::uint32_t mode) {
  static constexpr char kLetters[] = "rwxrwxrwx";
  std::string out(9, '-');
  // The tested bit moves from owner read down to execute for others, so mode 0754 gives
  // "rwxr-xr--".
  for (int i = 0; i < 9; ++i)
    if (mode & (0400u >> i)) out[i] = kLetters[i];
  return out;
}

SftpEntry map_sftp_entry(std::string name, const Attributes& attrs) {
  SftpEntry e;
  e.name = std::move(name);
  if (attrs.permissions) {
    // The type is one value under the mask, not a set of flags, so it is compared whole: 0060000
    // contains the 0040000 bit and still is no directory.
    const std::uint32_t type = *attrs.permissions & kTypeMask;
    e.is_dir = type == kTypeDirectory;
    e.is_symlink = type == kTypeSymlink;
    e.permissions = permission_text(*attrs.permissions);
  }
  e.size = attrs.size.value_or(0);
  e.uid = attrs.uid;
  e.gid = attrs.gid;
  if (attrs.mtime) e.mtime = *attrs.mtime;
  return e;
}

void write_json(bridge::JsonWriter& w, const SftpEntry& e) {
  w.begin_object()
      .field("name", e.name)
      .field("isDir", e.is_dir)
      .field("isSymlink", e.is_symlink)
      .field("size", e.size)
      .field("permissions", e.permissions)
      .field("uid", e.uid)
      .field("gid", e.gid)
      .field("mtime", e.mtime)
      .end_object();
}

}  // namespace pelorn::sftp
