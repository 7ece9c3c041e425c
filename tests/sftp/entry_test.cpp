// Remote directory entries as the page receives them.
#include <gtest/gtest.h>

#include "bridge/json_writer.hpp"
#include "sftp/entry.hpp"

namespace pelorn::sftp {
namespace {

struct EntryCase {
  const char* label;
  Attributes attrs;
  const char* json;
};

Attributes with(std::optional<std::uint32_t> mode, std::optional<std::uint64_t> size = {},
                std::optional<std::uint32_t> uid = {}, std::optional<std::uint32_t> mtime = {}) {
  Attributes a;
  a.permissions = mode;
  a.size = size;
  a.uid = uid;
  if (uid) a.gid = *uid + 1;
  a.mtime = mtime;
  if (mtime) a.atime = 1;
  return a;
}

TEST(SftpEntries, AttributesMapToTheEntry) {
  const EntryCase cases[] = {
      {"regular file", with(0100644, 12, 1000, 1700000000),
       R"({"name":"n","isDir":false,"isSymlink":false,"size":12,"permissions":"rw-r--r--","uid":1000,"gid":1001,"mtime":1700000000})"},
      {"folder", with(040755, 4096),
       R"({"name":"n","isDir":true,"isSymlink":false,"size":4096,"permissions":"rwxr-xr-x","uid":null,"gid":null,"mtime":null})"},
      {"setuid bits left out", with(0104755),
       R"({"name":"n","isDir":false,"isSymlink":false,"size":0,"permissions":"rwxr-xr-x","uid":null,"gid":null,"mtime":null})"},
      {"sticky folder", with(041777),
       R"({"name":"n","isDir":true,"isSymlink":false,"size":0,"permissions":"rwxrwxrwx","uid":null,"gid":null,"mtime":null})"},
      {"link to a folder is a link", with(0120777, 7),
       R"({"name":"n","isDir":false,"isSymlink":true,"size":7,"permissions":"rwxrwxrwx","uid":null,"gid":null,"mtime":null})"},
      {"socket", with(0140755),
       R"({"name":"n","isDir":false,"isSymlink":false,"size":0,"permissions":"rwxr-xr-x","uid":null,"gid":null,"mtime":null})"},
      {"block device", with(060660),
       R"({"name":"n","isDir":false,"isSymlink":false,"size":0,"permissions":"rw-rw----","uid":null,"gid":null,"mtime":null})"},
      {"fifo", with(010600),
       R"({"name":"n","isDir":false,"isSymlink":false,"size":0,"permissions":"rw-------","uid":null,"gid":null,"mtime":null})"},
      {"no attributes at all", with(std::nullopt),
       R"({"name":"n","isDir":false,"isSymlink":false,"size":0,"permissions":null,"uid":null,"gid":null,"mtime":null})"},
      {"times beyond 2038 as unsigned", with(0100600, 0, 0, 0xFFFFFFFF),
       R"({"name":"n","isDir":false,"isSymlink":false,"size":0,"permissions":"rw-------","uid":0,"gid":1,"mtime":4294967295})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(bridge::to_json_text(map_sftp_entry("n", c.attrs)), c.json);
  }
}

TEST(SftpEntries, PermissionTextHasOneLetterPerBit) {
  EXPECT_EQ(permission_text(0), "---------");
  EXPECT_EQ(permission_text(0777), "rwxrwxrwx");
  EXPECT_EQ(permission_text(0421), "r---w---x");
  EXPECT_EQ(permission_text(07000), "---------");
}

}  // namespace
}  // namespace pelorn::sftp
