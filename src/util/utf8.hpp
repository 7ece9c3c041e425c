#pragma once
// UTF-8 checks for text that arrives as bytes (files, legacy columns), and cutting text short.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace pelorn::util {

// nullopt when all of `bytes` is UTF-8 (overlong forms, surrogates and values past U+10FFFF are
// not). Otherwise where the first bad sequence starts and how many of its bytes are bad, or that
// the bytes end inside it: "invalid utf-8 sequence of 1 bytes from index 3",
// "incomplete utf-8 byte sequence from index 5".
std::optional<std::string> utf8_error(std::string_view bytes);

// The longest start of `text` of at most `max_bytes` bytes that ends where a character does.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

// What an error text quotes of something the user gave, which may be of any length: the whole
// text when it is at most `max_bytes` long, else its start (utf8_prefix) marked with "…".
std::string excerpt(std::string_view text, std::size_t max_bytes);

}  // namespace pelorn::util
