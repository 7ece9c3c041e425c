#pragma once
// UTF-8 as the page and the file system meet it: JSON texts must be valid, file names may not be.
#include <cstddef>
#include <string_view>

namespace pelorn::util {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is not valid (overlong
// forms, surrogates and values past U+10FFFF included).
std::size_t utf8_sequence_length(std::string_view s, std::size_t i);

bool is_valid_utf8(std::string_view s);

}  // namespace pelorn::util
