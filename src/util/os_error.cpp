/*
 * Looks up the errno value's message and appends the number in parentheses.
 */
#include "util/os_error.hpp"

#include <fmt/format.h>

#include <system_error>

namespace pelorn::util {

std::string os_error_text(int error) {
  return fmt::format("{} (os error {})", std::generic_category().message(error), error);
}

}  // namespace pelorn::util
