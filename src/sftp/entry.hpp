#pragma once
// One remote directory entry as the page receives it, made from a READDIR entry's attributes.
#include <cstdint>
#include <optional>
#include <string>

#include "bridge/json_writer.hpp"
#include "sftp/protocol.hpp"

namespace pelorn::sftp {

struct SftpEntry {
  std::string name;
  bool is_dir = false;
  bool is_symlink = false;
  std::uint64_t size = 0;
  std::optional<std::string> permissions;  // "rwxr-xr-x"
  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> gid;
  std::optional<std::uint64_t> mtime;
};

// The entry for `name` with the entry's own attributes: a link to a folder is a link, not a folder.
SftpEntry map_sftp_entry(std::string name, const Attributes& attrs);
// The nine permission characters of a mode: file type and the set-id and sticky bits left out.
std::string permission_text(std::uint32_t mode);

// {"name","isDir","isSymlink","size","permissions","uid","gid","mtime"}
void write_json(bridge::JsonWriter& w, const SftpEntry& e);

}  // namespace pelorn::sftp
