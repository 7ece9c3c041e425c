#pragma once
// Unicode white space (the White_Space property): tab, line feed, vertical tab, form feed,
// carriage return, space, U+0085, U+00A0, U+1680, U+2000–U+200A, U+2028, U+2029, U+202F, U+205F
// and U+3000. U+180E is not among them (it left the class in Unicode 6.3).
#include <string_view>

namespace pelorn::util {

bool is_white_space(char32_t c);

// `text` (UTF-8) without white space at either end. Bytes that are not valid UTF-8 count as text.
std::string_view trim_white_space(std::string_view text);

// The same class for a regular expression in RE2's syntax, in place of its ASCII-only \s.
inline constexpr std::string_view kWhiteSpaceClass =
    "[\\t\\n\\x0B\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}]";

}  // namespace pelorn::util
