/*
 * Checks the digest of a hasher given no data, and that feeding "a" then "bc" gives the known
 * digest of "abc".
 */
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
}

}  // namespace
}  // namespace pelorn::util
