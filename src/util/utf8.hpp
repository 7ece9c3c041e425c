#pragma once
// UTF-8 checks for text that arrives as bytes (files, legacy columns).
#include <optional>
#include <string>
#include <string_view>

namespace pelorn::util {

// nullopt when all of `bytes` is UTF-8 (overlong forms, surrogates and values past U+10FFFF are
// not). Otherwise where the first bad sequence starts and how many of its bytes are bad, or that
// the bytes end inside it: "invalid utf-8 sequence of 1 bytes from index 3",
// "incomplete utf-8 byte sequence from index 5".
std::optional<std::string> utf8_error(std::string_view bytes);

}  // namespace pelorn::util
