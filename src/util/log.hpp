#pragma once
// Logging: records go to standard error through spdlog, each named by the module path it comes
// from ("pelorn::local_ai::downloader"). What is written is chosen at start-up from the
// environment:
//
//   PELORN_LOG        directives separated by commas, each a level ("info"), a module path
//                     ("pelorn::ssh", meaning every level) or "module=level"; the list may end
//                     with "/regex", which a record's text must contain a match of. The most
//                     specific module prefix wins; a bare level applies to every other module.
//                     Unset, or nothing valid: error records of every module, nothing else.
//   PELORN_LOG_STYLE  "always" / "never" force colour on / off; otherwise colour when stderr is a
//                     terminal.
//
// Never log command arguments or replies, nor anything else the user typed into a form: they
// carry passwords, private keys, passphrases and API keys. Log what happened, not the data.
//
//   static const auto log = util::log::get("pelorn::ssh::auth");
//   log.debug("trying {} for {}", method, session_id);
//
// A filtered-out call costs one relaxed atomic load; its arguments are not formatted.
#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace pelorn::util::log {

enum class Level { Off = 0, Error, Warn, Info, Debug, Trace };

// One directive of the filter; no module means every module.
struct Directive {
  std::optional<std::string> module;
  Level level;
  bool operator==(const Directive&) const = default;
};

struct FilterSpec {
  std::vector<Directive> directives;  // never empty after parse_filter
  std::optional<std::string> text_pattern;
  std::vector<std::string> warnings;  // one line per skipped directive or bad pattern
};

// Parses a PELORN_LOG value; nullopt is an unset variable.
FilterSpec parse_filter(std::optional<std::string_view> spec);
// The most verbose level `module` may write under `directives`.
Level level_for(const std::vector<Directive>& directives, std::string_view module);

enum class ColorChoice { Auto, Always, Never };
ColorChoice parse_style(std::optional<std::string_view> style);

// Installs the filter and the stderr sink, printing each warning of the filter on stderr.
// Loggers obtained before the call follow the new filter too.
void init(std::optional<std::string_view> filter, std::optional<std::string_view> style);
// init() from PELORN_LOG and PELORN_LOG_STYLE.
void init_from_env();

namespace detail {
struct Target;
void write(const Target& target, Level level, std::string_view text);
const std::atomic<int>& max_level(const Target& target);
}  // namespace detail

class Logger {
 public:
  bool enabled(Level level) const {
    return static_cast<int>(level) <= detail::max_level(*target_).load(std::memory_order_relaxed);
  }

  template <class... A>
  void error(fmt::format_string<A...> f, A&&... a) const {
    log(Level::Error, f, std::forward<A>(a)...);
  }
  template <class... A>
  void warn(fmt::format_string<A...> f, A&&... a) const {
    log(Level::Warn, f, std::forward<A>(a)...);
  }
  template <class... A>
  void info(fmt::format_string<A...> f, A&&... a) const {
    log(Level::Info, f, std::forward<A>(a)...);
  }
  template <class... A>
  void debug(fmt::format_string<A...> f, A&&... a) const {
    log(Level::Debug, f, std::forward<A>(a)...);
  }
  template <class... A>
  void trace(fmt::format_string<A...> f, A&&... a) const {
    log(Level::Trace, f, std::forward<A>(a)...);
  }

  template <class... A>
  void log(Level level, fmt::format_string<A...> f, A&&... a) const {
    if (!enabled(level)) return;
    detail::write(*target_, level, fmt::format(f, std::forward<A>(a)...));
  }

 private:
  friend Logger get(std::string_view module);
  explicit Logger(const detail::Target* target) : target_(target) {}
  const detail::Target* target_;
};

// The logger of one module path. Cheap to keep: hold it in a static or a member.
Logger get(std::string_view module);

}  // namespace pelorn::util::log
