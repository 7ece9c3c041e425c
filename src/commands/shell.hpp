#pragma once
// Commands that reach the operating system and the application itself: open a link, open a
// local terminal, tell the page the build's platform, end the application.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/command_table.hpp"
#include "bridge/json_writer.hpp"
#include "util/result.hpp"

namespace pelorn::commands {

struct PlatformInfo {
  std::string os;
  std::string arch;
};
void write_json(bridge::JsonWriter& w, const PlatformInfo& info);

// The operating system and processor this backend was built for (not the running machine's).
PlatformInfo platform_info();

// Only absolute http, https and mailto links may leave the application; anything else (file:,
// javascript:, a relative or empty text) would let the page open local files or programs.
Result<void> check_openable_link(std::string_view url);

using UriLauncher = std::function<Result<void>(const std::string& uri)>;
using DetachedSpawner = std::function<Result<void>(const std::vector<std::string>& argv)>;

// Checks `url` and hands it, unchanged, to `launch`.
Result<void> open_link(const std::string& url, const UriLauncher& launch);
// Tries the desktop's terminal programs in order; only the last attempt's failure is reported.
Result<void> start_local_terminal(const DetachedSpawner& spawn);
// The terminal programs tried, in order.
const std::vector<std::string>& terminal_programs();

// Handlers.
Result<void> open_url(bridge::CommandContext& ctx, std::string url);
Result<void> open_local_terminal(bridge::CommandContext& ctx);
PlatformInfo get_platform_info(bridge::CommandContext& ctx);
void exit_app(bridge::CommandContext& ctx);

void register_shell_commands(bridge::CommandTable& table);

}  // namespace pelorn::commands
