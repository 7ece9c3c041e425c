/*
 * Checks that 500 random ids have the lower-case version 4 form, with 8, 9, a or b opening the
 * fourth group, and that none repeats.
 */
#include "util/uuid.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace pelorn::util {
namespace {

TEST(RandomUuid, IsLowerCaseVersion4AndDistinct) {
  static const std::regex kForm("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 500; ++i) {
    const auto id = random_uuid();
    ASSERT_TRUE(std::regex_match(id, kForm)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 500u);
}

}  // namespace
}  // namespace pelorn::util
