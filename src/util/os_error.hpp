#pragma once
// The text of an operating-system error as the user sees it: the system's message, then its number.
#include <string>

namespace pelorn::util {

// "No such file or directory (os error 2)".
std::string os_error_text(int error);

}  // namespace pelorn::util
