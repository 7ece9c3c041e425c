#include "util/white_space.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pelorn::util {
namespace {

TEST(WhiteSpace, TrimsUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string text;
    std::string trimmed;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  ls -la\n", "ls -la"},
      {"\u00A0\u3000ls\u2028\u0085", "ls"},
      {"\u2000\u200Aa b\u202F\u205F\u1680", "a b"},
      {"\u180Els\u180E", "\u180Els\u180E"},  // not white space since Unicode 6.3
      {"\u200Bls", "\u200Bls"},                // zero width space is not either
      {" a\u00A0b ", "a\u00A0b"},
      {"\xFF ls \xC2", "\xFF ls \xC2"},        // invalid bytes count as text
      {"\xC0\xA0x", "\xC0\xA0x"},              // an overlong space is no space
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(trim_white_space(c.text), c.trimmed);
  }
}

}  // namespace
}  // namespace pelorn::util
