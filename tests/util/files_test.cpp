#include "util/files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "support/random_bytes.hpp"
#include "support/temp_dir.hpp"

namespace pelorn::util {
namespace {

// What is written across several appends reads back from any offset, and the folder shows no
// file for it at any time: nobody else can open it, and nothing is left when it goes.
TEST(ScratchFile, ReadsBackWhatWasAppendedAndLeavesNoNameInItsFolder) {
  test::TempDir dir;
  const std::string text = test::random_bytes(300000, 7);
  const std::vector<std::uint8_t> bytes(text.begin(), text.end());
  {
    auto scratch = ScratchFile::create(dir.path());
    ASSERT_TRUE(scratch.ok()) << scratch.error();
    const std::span<const std::uint8_t> all(bytes);
    ASSERT_TRUE(scratch->append(all.first(1)).ok());
    ASSERT_TRUE(scratch->append(all.subspan(1, 99999)).ok());
    ASSERT_TRUE(scratch->append(all.subspan(100000)).ok());
    EXPECT_EQ(scratch->size(), bytes.size());
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 0);

    std::vector<std::uint8_t> read(bytes.size() + 10);
    auto whole = scratch->read_at(0, read);
    ASSERT_TRUE(whole.ok());
    EXPECT_EQ(*whole, bytes.size()) << "fewer only at the end";
    read.resize(*whole);
    EXPECT_EQ(read, bytes);
    std::vector<std::uint8_t> middle(1000);
    ASSERT_EQ(*scratch->read_at(123456, middle), middle.size());
    EXPECT_TRUE(std::equal(middle.begin(), middle.end(), bytes.begin() + 123456));
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 0);
  EXPECT_EQ(ScratchFile::create(dir / "missing").error(), "No such file or directory (os error 2)");
}

// The step and the system's error number are what each caller words its own error from.
TEST(MakeOwnerOnlyFolder, MakesTheFolderAndItsParentsAndTakesAFolderAlreadyThere) {
  namespace fs = std::filesystem;
  test::TempDir root;
  fs::create_directory(root / "kept");
  fs::permissions(root / "kept", fs::perms(0755));
  fs::create_directory_symlink(root / "kept", root / "link");
  std::ofstream(root / "file") << "no folder";
  fs::create_symlink(root / "missing", root / "dangling");

  using Step = FolderError::Step;
  struct Case {
    const char* label;
    std::string name;
    std::optional<FolderError> expect;
    unsigned mode;  // of the folder at the name afterwards
  };
  const Case cases[] = {
      {"made", "new", {}, 0700},
      {"parents made", "above/new", {}, 0700},
      {"a folder already there, as it is", "kept", {}, 0755},
      {"a link to a folder", "link", {}, 0755},
      {"a file in the way", "file", FolderError{Step::NotAFolder, EEXIST}, 0},
      {"a link to nothing", "dangling", FolderError{Step::NotAFolder, EEXIST}, 0},
      {"a file above it", "file/new", FolderError{Step::Parents, ENOTDIR}, 0},
      {"a name too long", std::string(300, 'n'), FolderError{Step::Folder, ENAMETOOLONG}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto made = make_owner_only_folder(root / c.name);
    ASSERT_EQ(made.ok(), !c.expect);
    if (c.expect) {
      EXPECT_EQ(made.error().step, c.expect->step);
      EXPECT_EQ(made.error().error, c.expect->error);
    } else {
      EXPECT_EQ(fs::status(root / c.name).permissions(), fs::perms(c.mode));
    }
  }
}

}  // namespace
}  // namespace pelorn::util
