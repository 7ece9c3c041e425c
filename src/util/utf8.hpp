#pragma once
// Text that came from outside (the environment, a child program's output, a path) read as UTF-8.
#include <string>
#include <string_view>

namespace pelorn::util {

bool is_valid_utf8(std::string_view text);
// `bytes` as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace pelorn::util
