/*
 * Answers the page's requests that touch the desktop: links, a local terminal, the build's
 * platform and the end of the application. The handlers at the end are thin; they hand the real
 * platform launchers to open_link and start_local_terminal, which take the launcher as a parameter
 * and hold the logic. A link passes check_openable_link before a launcher sees it.
 */
#include "commands/shell.hpp"

#include "platform/launcher.hpp"

namespace pelorn::commands {

namespace {

#if defined(__x86_64__)
constexpr const char* kBuildArch = "x86_64";
#elif defined(__aarch64__)
constexpr const char* kBuildArch = "aarch64";
#else
#error "unsupported processor architecture"
#endif

#if defined(__linux__)
constexpr const char* kBuildOs = "linux";
#else
#error "unsupported operating system"
#endif

constexpr const char* kUnsupportedLink = "unsupported link: only http, https and mailto links can be opened";

// Changes ASCII letters only and does not depend on the locale: 'H' is 72, and 72 - 65 + 97 gives
// 104, 'h'.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool scheme_char(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return first ? alpha : alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

}  // namespace

void write_json(bridge::JsonWriter& w, const PlatformInfo& info) {
  w.begin_object().field("os", info.os).field("arch", info.arch).end_object();
}

PlatformInfo platform_info() { return {kBuildOs, kBuildArch}; }

Result<void> check_openable_link(std::string_view url) {
  // No colon means a relative or empty text, and a colon in front means an empty scheme. A leading
  // space is refused in the loop below, since the first character must be a letter.
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return fail(kUnsupportedLink);
  std::string scheme;
  for (size_t i = 0; i < colon; ++i) {
    if (!scheme_char(url[i], i == 0)) return fail(kUnsupportedLink);
    scheme += lower(url[i]);
  }
  std::string_view rest = url.substr(colon + 1);
  // A mail link has no host part, so what follows its colon is not examined.
  if (scheme == "mailto") return {};
  // The search starts behind the two slashes, and a hit at 2 means the host is empty. With
  // "//host/a" it finds 6 and the link passes; "//host" finds nothing and passes too; "///a" finds
  // 2 and is refused.
  if (scheme == "http" || scheme == "https") {
    // Absolute: an authority with a host, not "http:/path" or "http:relative".
    if (rest.size() > 2 && rest.starts_with("//") && rest.find_first_of("/?#", 2) != 2) return {};
  }
  return fail(kUnsupportedLink);
}

Result<void> open_link(const std::string& url, const UriLauncher& launch) {
  PELORN_TRY(check_openable_link(url));
  return launch(url);
}

const std::vector<std::string>& terminal_programs() {
  // The Debian alternative first: it is whatever terminal the user chose for the desktop.
  static const std::vector<std::string> programs = {"x-terminal-emulator", "gnome-terminal", "konsole",
                                                    "xfce4-terminal", "xterm"};
  return programs;
}

Result<void> start_local_terminal(const DetachedSpawner& spawn) {
  // This first text would be answered only if the list were empty. If two programs fail and the
  // third starts, the answer is success and the rest are not tried.
  Result<void> last = fail("no terminal program to start");
  for (const auto& program : terminal_programs()) {
    last = spawn({program});
    if (last) return {};
  }
  return last;
}

Result<void> open_url(bridge::CommandContext&, std::string url) { return open_link(url, platform::open_uri); }

Result<void> open_local_terminal(bridge::CommandContext&) {
  return start_local_terminal(platform::spawn_detached);
}

PlatformInfo get_platform_info(bridge::CommandContext&) { return platform_info(); }

void exit_app(bridge::CommandContext& ctx) { ctx.app.request_exit(0); }

void register_shell_commands(bridge::CommandTable& table) {
  table.add(bridge::sync_command("open_url", &open_url, "url"));
  table.add(bridge::sync_command("open_local_terminal", &open_local_terminal));
  table.add(bridge::sync_command("get_platform_info", &get_platform_info));
  table.add(bridge::sync_command("exit_app", &exit_app));
}

}  // namespace pelorn::commands
