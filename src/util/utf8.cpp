#include "util/utf8.hpp"

#include <glib.h>

namespace pelorn::util {

bool is_valid_utf8(std::string_view text) {
  // GLib counts a NUL byte as invalid; none of our outside texts may carry one anyway.
  return g_utf8_validate_len(text.data(), text.size(), nullptr);
}

std::string utf8_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  gchar* fixed = g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size()));
  std::string out(fixed);
  g_free(fixed);
  return out;
}

}  // namespace pelorn::util
