// Local folder listings for the local file pane, against a real folder.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "bridge/json_writer.hpp"
#include "sftp/local_listing.hpp"
#include "support/temp_dir.hpp"

namespace pelorn::sftp {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> names(const std::vector<LocalEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

void write_file(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

TEST(LocalListing, FoldersFirstThenByLowerCaseName) {
  test::TempDir dir;
  fs::create_directory(dir / "Z");
  fs::create_directory(dir / "m");
  write_file(dir / "apple", "1");
  write_file(dir / "b", "22");
  write_file(dir / "Banana", "333");
  fs::create_directory_symlink(dir / "Z", dir / "link");
  write_file(dir / ".hidden", "");
  fs::create_directory(dir / ".git");
  write_file(dir / "...", "");
  ::mkfifo((dir / "pipe").c_str(), 0600);

  auto listed = list_local_dir(dir.path().string());
  ASSERT_TRUE(listed.ok()) << listed.error();
  EXPECT_EQ(names(*listed), (std::vector<std::string>{"m", "Z", "apple", "b", "Banana", "link", "pipe"}));
  const auto& link = (*listed)[5];
  EXPECT_FALSE(link.is_dir) << "a link to a folder is no folder";
  EXPECT_EQ(link.size, fs::read_symlink(dir / "link").string().size()) << "the link's own size";
  EXPECT_EQ((*listed)[4].size, 3u);
  EXPECT_EQ(bridge::to_json_text((*listed)[2]), R"({"name":"apple","isDir":false,"size":1})");
}

TEST(LocalListing, SortKeyIsFullLowerCaseAndStable) {
  struct Case {
    const char* label;
    std::vector<LocalEntry> in;
    std::vector<std::string> out;
  };
  const Case cases[] = {
      {"case-only differences keep their order", {{"b", false, 0}, {"A", false, 0}, {"a", false, 0}, {"Z", true, 0}},
       {"Z", "A", "a", "b"}},
      {"a prefix comes first", {{"ab", false, 0}, {"a", false, 0}}, {"a", "ab"}},
      // "ΟΔΟΣ" lower-cases to "οδος", whose final ς (CF 82) sorts before σ (CF 83): without the final
      // form both keys would read "οδοσ" and keep their order.
      {"final sigma", {{"οδοσ", false, 0}, {"ΟΔΟΣ", false, 0}}, {"ΟΔΟΣ", "οδοσ"}},
      {"bytes, not collation", {{"é", false, 0}, {"f", false, 0}, {"E", false, 0}}, {"E", "f", "é"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto entries = c.in;
    sort_local_entries(entries);
    EXPECT_EQ(names(entries), c.out);
  }
  EXPECT_EQ(lowercase_key("ΟΔΟΣ"), "οδος");
  EXPECT_EQ(lowercase_key("\u0130"), "i\u0307") << "the same in every locale, Turkish dotted capital I included";
}

TEST(LocalListing, FailuresAreTheSystemsText) {
  test::TempDir dir;
  write_file(dir / "file", "x");
  struct Case {
    const char* label;
    std::string path;
    const char* text;
  };
  const Case cases[] = {
      {"empty path", "", "No such file or directory (os error 2)"},
      {"missing", (dir / "missing").string(), "No such file or directory (os error 2)"},
      {"not a folder", (dir / "file").string(), "Not a directory (os error 20)"},
      {"a NUL names another folder", dir.path().string() + std::string("\0x", 2), "Invalid argument (os error 22)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = list_local_dir(c.path);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.text);
  }
  fs::create_directory(dir / "only-hidden");
  write_file(dir / "only-hidden" / ".a", "");
  EXPECT_TRUE(list_local_dir((dir / "only-hidden").string())->empty());
}

TEST(LocalListing, NamesThatAreNotUtf8AreReplaced) {
  test::TempDir dir;
  write_file(dir / "a\xff.txt", "");
  auto listed = list_local_dir(dir.path().string());
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(names(*listed), std::vector<std::string>{"a\xEF\xBF\xBD.txt"});
}

}  // namespace
}  // namespace pelorn::sftp
