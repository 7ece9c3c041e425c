#pragma once
// Progress lines of the engine code (">>> [MOD] …", ">>> [BINARY_MANAGER] …",
// ">>> [HEALTH_CHECK] …"): written straight to standard error, each with its line end, whatever
// the log filter says. They are for whoever watches the terminal; nothing reads them back.
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace pelorn::local_ai {

void progress_line(std::string_view line);

template <class... A>
void progress(fmt::format_string<A...> f, A&&... a) {
  progress_line(fmt::format(f, std::forward<A>(a)...));
}

}  // namespace pelorn::local_ai
