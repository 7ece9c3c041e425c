#include "util/files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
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

}  // namespace
}  // namespace pelorn::util
