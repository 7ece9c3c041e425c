/*
 * Exercises ByteStage as a store of byte strings under tokens: keep files a whole reply at once,
 * open starts an upload of a declared size that append fills piece by piece, and take hands the
 * bytes over. A token is good for one successful take. The last test replaces the clock, since
 * entries also lapse with time.
 */
#include "platform/linux/byte_stage.hpp"

#include <gtest/gtest.h>

namespace pelorn::platform::linux_shell {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(ByteStage, RepliesAreHandedOverOnce) {
  ByteStage stage;
  const std::string token = stage.keep({1, 2, 3});
  EXPECT_NE(stage.keep({4}), token);
  EXPECT_EQ(stage.take(token), Bytes({1, 2, 3}));
  EXPECT_EQ(stage.take(token), std::nullopt);
  EXPECT_EQ(stage.take("unknown"), std::nullopt);
}

TEST(ByteStage, PiecesAddUpToTheDeclaredSize) {
  struct Case {
    const char* label;
    std::uint64_t size;
    std::vector<Bytes> pieces;
    bool appended;                // every piece was accepted
    std::optional<Bytes> taken;   // what take answers afterwards
  };
  const Case cases[] = {
      {"whole in pieces", 5, {{1, 2}, {}, {3, 4, 5}}, true, Bytes{1, 2, 3, 4, 5}},
      {"nothing declared, nothing sent", 0, {}, true, Bytes{}},
      {"short of the size is not taken", 5, {{1, 2}}, true, std::nullopt},
      {"more than declared drops them", 2, {{1}, {2, 3}}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ByteStage stage;
    auto token = stage.open(c.size);
    ASSERT_TRUE(token.has_value());
    bool appended = true;
    // The && stops sending after the first refused piece, so take is then asked about an upload
    // whose last append failed.
    for (const auto& piece : c.pieces) appended = appended && stage.append(*token, piece);
    EXPECT_EQ(appended, c.appended);
    EXPECT_EQ(stage.take(*token), c.taken);
  }

  ByteStage stage;
  // kMaxSize itself is still accepted; one byte more gets no token.
  EXPECT_TRUE(stage.open(ByteStage::kMaxSize).has_value());
  EXPECT_FALSE(stage.open(ByteStage::kMaxSize + 1).has_value()) << "a huge size";
  EXPECT_FALSE(stage.append("unknown", Bytes{1})) << "no such upload";
}

TEST(ByteStage, WhatThePageLeftBehindIsDroppedLater) {
  ByteStage::Clock::time_point now{};
  // The stage reads the test's own variable as its clock, so adding to now ages the entries
  // without sleeping.
  ByteStage stage([&] { return now; });
  const std::string reply = stage.keep({1});
  const std::string upload = *stage.open(2);
  now += ByteStage::kKeptFor;
  ASSERT_TRUE(stage.append(upload, Bytes{7}));  // still going: a piece keeps it
  // The reply's age is now kKeptFor plus one second, the upload's only one second, because its
  // piece arrived in between.
  now += std::chrono::seconds(1);
  stage.keep({2});  // staging looks for what has been left too long
  EXPECT_EQ(stage.take(reply), std::nullopt);
  ASSERT_TRUE(stage.append(upload, Bytes{8}));
  EXPECT_EQ(stage.take(upload), Bytes({7, 8}));
}

}  // namespace
}  // namespace pelorn::platform::linux_shell
