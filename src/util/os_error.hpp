#pragma once
// How an operating-system error reads wherever it reaches the user: the system's message and
// its number, "No such file or directory (os error 2)".
#include <string>

namespace pelorn::util {

std::string os_error_text(int error);

}  // namespace pelorn::util
