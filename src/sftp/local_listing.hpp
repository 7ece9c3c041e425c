#pragma once
// Listings of local folders for the page's local file pane.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/json_writer.hpp"
#include "util/result.hpp"

namespace pelorn::sftp {

struct LocalEntry {
  std::string name;
  bool is_dir = false;  // a folder itself; a link to one is not
  std::uint64_t size = 0;
};
// {"name","isDir","size"}
void write_json(bridge::JsonWriter& w, const LocalEntry& e);

// The entries of folder `path` without those whose names begin with "." (so "." and ".." too),
// sorted by sort_local_entries. Each entry is looked at without following links; one that cannot
// be looked at is left out. Blocking: run it on the blocking pool. Fails with "{message} (os error
// {n})"; an empty path fails as a missing one.
Result<std::vector<LocalEntry>> list_local_dir(const std::string& path);

// Folders first, then by the names' full Unicode lower-case forms (the same in every locale, the
// final sigma included) compared byte by byte in UTF-8; equal keys keep their order.
void sort_local_entries(std::vector<LocalEntry>& entries);
std::string lowercase_key(std::string_view name);
// `bytes` as UTF-8 text, each part that is not UTF-8 replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace pelorn::sftp
