#include "util/utf8.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace pelorn::util {

std::optional<std::string> utf8_error(std::string_view bytes) {
  const std::size_t n = bytes.size();
  const auto at = [&](std::size_t k) { return static_cast<std::uint8_t>(bytes[k]); };
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t lead = at(i);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t width = 0;  // no sequence starts with this byte
    if (lead >= 0xC2 && lead <= 0xDF) width = 2;
    if (lead >= 0xE0 && lead <= 0xEF) width = 3;
    if (lead >= 0xF0 && lead <= 0xF4) width = 4;
    // The second byte's range depends on the lead (no overlong forms, surrogates or code points
    // above U+10FFFF); the others are plain continuation bytes.
    std::uint8_t low = 0x80, high = 0xBF;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
    std::size_t bad = width == 0 ? 1 : 0;
    for (std::size_t k = 1; bad == 0 && k < width; ++k) {
      if (i + k >= n) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      const std::uint8_t b = at(i + k);
      const bool fits = k == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
      if (!fits) bad = k;
    }
    if (bad != 0) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", bad, i);
    i += width;
  }
  return std::nullopt;
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;  // not inside a character
  return text.substr(0, end);
}

std::string excerpt(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  return std::string(utf8_prefix(text, max_bytes)) + "…";
}

}  // namespace pelorn::util
