#pragma once
// UTF-8 checks for text that arrives as bytes (files, legacy columns).
#include <cstddef>
#include <optional>
#include <string_view>

namespace pelorn::util {

// Where the first byte sequence that is not UTF-8 starts (overlong forms, surrogates and values
// past U+10FFFF count as invalid), or nullopt when all of `bytes` is UTF-8.
std::optional<std::size_t> invalid_utf8_at(std::string_view bytes);

}  // namespace pelorn::util
