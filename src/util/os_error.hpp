#pragma once
// An operating-system error as the user reads it: the system's message and its number,
// "No such file or directory (os error 2)".
#include <string>
#include <system_error>

namespace pelorn::util {

std::string os_error_text(int error);
inline std::string os_error_text(const std::error_code& ec) { return os_error_text(ec.value()); }

}  // namespace pelorn::util
