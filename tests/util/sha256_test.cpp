#include "util/sha256.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pelorn::util {
namespace {

TEST(Sha256, KnownDigestsInAnyPieces) {
  EXPECT_EQ(Sha256().hex_digest(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Sha256 abc;
  abc.update("a");
  abc.update("bc");
  EXPECT_EQ(abc.hex_digest(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  // The background hasher gives the same digest, also when its queue fills up.
  std::string big(3 * BackgroundSha256::kMaxQueuedBytes + 12345, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) >> 5);
  Sha256 direct;
  direct.update(big);
  BackgroundSha256 background;
  for (size_t at = 0; at < big.size(); at += 100'000) background.update(std::string_view(big).substr(at, 100'000));
  const std::string expected = direct.hex_digest();
  EXPECT_EQ(background.hex_digest(), expected);
  BackgroundSha256 whole;  // one piece far larger than the hasher's own buffers
  whole.update(big);
  EXPECT_EQ(whole.hex_digest(), expected);
  EXPECT_EQ(BackgroundSha256().hex_digest(), Sha256().hex_digest());
}

}  // namespace
}  // namespace pelorn::util
