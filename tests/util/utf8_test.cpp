/*
 * Checks two helpers against tables of byte strings: utf8_error, which describes the first bad
 * sequence and returns nothing for valid text, and excerpt, which shortens text to a byte limit.
 */
#include "util/utf8.hpp"

#include <gtest/gtest.h>

namespace pelorn::util {
namespace {

struct Utf8Case {
  const char* label;
  std::string_view bytes;
  const char* error;  // nullptr: valid
};

// The length counts the bytes that still formed a valid start: "\xE4\xB8x" gives 2, but
// "\xED\xA0\x80" gives 1, because A0 cannot follow ED.
const Utf8Case kCases[] = {
    {"ASCII and multi-byte", "a\xC3\xA9\xE4\xB8\x80\xF0\x9F\x98\x80", nullptr},
    {"lone continuation byte", "ab\x80", "invalid utf-8 sequence of 1 bytes from index 2"},
    {"overlong two-byte form", "\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0"},
    {"overlong three-byte form", "x\xE0\x80\xAF", "invalid utf-8 sequence of 1 bytes from index 1"},
    {"surrogate", "\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
    {"past U+10FFFF", "\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
    {"bad third byte", "\xE4\xB8x", "invalid utf-8 sequence of 2 bytes from index 0"},
    {"ends inside a sequence", "ok\xE4\xB8", "incomplete utf-8 byte sequence from index 2"},
};

TEST(Utf8, FirstBadSequenceIsDescribed) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    const auto error = utf8_error(c.bytes);
    if (c.error) {
      // Stops the test here, so that an empty optional is not dereferenced below.
      ASSERT_TRUE(error.has_value());
      EXPECT_EQ(*error, c.error);
    } else {
      EXPECT_FALSE(error.has_value());
    }
  }
}

// What an error text quotes of the user's input: marked where it is cut, never inside a character.
TEST(Utf8, ExcerptsAreCutBetweenCharactersAndMarked) {
  struct Case {
    const char* label;
    std::string_view text;
    // Counts bytes, without the added mark. In "ab\xC3\xA9" a cut at 3 would split the last
    // character, so 2 bytes are kept.
    std::size_t max_bytes;
    const char* expect;
  };
  const Case cases[] = {
      {"short enough", "abc", 3, "abc"},
      {"cut", "abcdef", 3, "abc…"},
      {"not inside a character", "ab\xC3\xA9", 3, "ab…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(excerpt(c.text, c.max_bytes), c.expect);
  }
}

}  // namespace
}  // namespace pelorn::util
