#include "util/utf8.hpp"

#include <cstdint>

namespace pelorn::util {

std::optional<std::size_t> invalid_utf8_at(std::string_view bytes) {
  const auto at = [&](std::size_t k) { return static_cast<std::uint8_t>(bytes[k]); };
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::uint8_t lead = at(i);
    std::size_t extra = 0;
    std::uint32_t min = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    }
    if ((lead & 0xe0) == 0xc0) {
      extra = 1, min = 0x80;
    } else if ((lead & 0xf0) == 0xe0) {
      extra = 2, min = 0x800;
    } else if ((lead & 0xf8) == 0xf0) {
      extra = 3, min = 0x10000;
    } else {
      return i;
    }
    if (bytes.size() - i <= extra) return i;
    std::uint32_t cp = lead & (0x3fu >> extra);
    for (std::size_t k = 1; k <= extra; ++k) {
      if ((at(i + k) & 0xc0) != 0x80) return i;
      cp = (cp << 6) | (at(i + k) & 0x3fu);
    }
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return i;
    i += extra + 1;
  }
  return std::nullopt;
}

}  // namespace pelorn::util
