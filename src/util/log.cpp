/*
 * Turns a filter string into one threshold per module and sends the records that pass to standard
 * error through spdlog. parse_filter() yields directives and an optional text pattern, and
 * install() stores both in the single Registry and recomputes the threshold of the targets already
 * handed out. A Logger compares a record's level with its target's atomic threshold before
 * formatting; write() then tests the finished text against the pattern and passes it to the
 * target's spdlog logger. The registry's mutex guards directives, pattern and target map, while
 * thresholds are read without it.
 */
#include "util/log.hpp"

// Must come before pcre2.h: it maps the unsuffixed PCRE2 names to the 8-bit library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

namespace pelorn::util::log {

namespace detail {
struct Target {
  std::atomic<int> level{static_cast<int>(Level::Error)};
  // A whole logger rather than a bare sink, because it supplies the module name that %n prints.
  std::shared_ptr<spdlog::logger> sink;
};
}  // namespace detail

namespace {

using detail::Target;

struct PatternFree {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
using Pattern = std::shared_ptr<const pcre2_code>;

// Only the level, between %^ and %$, is coloured. The Z is literal text, true only because the
// formatter is set to UTC.
const char* const kRecordPattern = "[%Y-%m-%dT%H:%M:%S.%eZ %^%l%$ %n] %v";

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Folds ASCII letters only, independent of the locale, so "WARN" equals "warn".
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::optional<Level> parse_level(std::string_view s) {
  static constexpr std::pair<std::string_view, Level> kNames[] = {
      {"off", Level::Off},     {"error", Level::Error}, {"warn", Level::Warn},
      {"info", Level::Info},   {"debug", Level::Debug}, {"trace", Level::Trace},
  };
  for (const auto& [name, level] : kNames)
    if (ascii_iequals(s, name)) return level;
  return std::nullopt;
}

bool ident_char(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  return first ? alpha : alpha || (c >= '0' && c <= '9');
}

// A module path is identifiers joined by "::", as the targets in this code base are named.
bool valid_module_path(std::string_view s) {
  if (s.empty()) return false;
  size_t i = 0;
  // Each round takes one identifier, then needs the end or "::". "a::" fails in the next round,
  // where no identifier starts, and "a:b" fails on ":b".
  while (true) {
    if (i >= s.size() || !ident_char(s[i], true)) return false;
    while (i < s.size() && ident_char(s[i], false)) ++i;
    if (i == s.size()) return true;
    if (s.substr(i, 2) != "::") return false;
    i += 2;
  }
}

// Whether `prefix` names `module` itself or one of its ancestors.
bool covers(std::string_view prefix, std::string_view module) {
  if (!module.starts_with(prefix)) return false;
  // "pelorn::ssh" covers "pelorn::ssh::auth" but not "pelorn::sshd", where the rest is "d".
  return module.size() == prefix.size() || module.substr(prefix.size()).starts_with("::");
}

Pattern compile_pattern(const std::string& text, std::string* error) {
  int code = 0;
  PCRE2_SIZE offset = 0;
  // PCRE2_MATCH_INVALID_UTF lets a record with broken UTF-8 still be searched; otherwise the match
  // would end in an error and the record would be dropped.
  pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                                 PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &code, &offset, nullptr);
  if (!re) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(code, message, sizeof message);
    *error = fmt::format("{} at offset {}", reinterpret_cast<const char*>(message), offset);
    return nullptr;
  }
  return Pattern(re, PatternFree{});
}

bool pattern_matches(const pcre2_code* re, std::string_view text) {
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
      pcre2_match_data_create_from_pattern(re, nullptr), &pcre2_match_data_free);
  if (!data) return true;  // out of memory: rather write the record than lose it
  int rc = pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data.get(), nullptr);
  // No match and match errors are both negative, so either keeps the record from being written.
  return rc >= 0;
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Error: return spdlog::level::err;
    case Level::Warn: return spdlog::level::warn;
    case Level::Info: return spdlog::level::info;
    case Level::Debug: return spdlog::level::debug;
    case Level::Trace: return spdlog::level::trace;
    case Level::Off: break;
  }
  return spdlog::level::off;
}

std::shared_ptr<spdlog::sinks::sink> make_stderr_sink(ColorChoice choice) {
  auto mode = choice == ColorChoice::Always  ? spdlog::color_mode::always
              : choice == ColorChoice::Never ? spdlog::color_mode::never
                                             : spdlog::color_mode::automatic;
  auto sink = std::make_shared<spdlog::sinks::ansicolor_stderr_sink_mt>(mode);
  sink->set_formatter(std::make_unique<spdlog::pattern_formatter>(kRecordPattern, spdlog::pattern_time_type::utc));
  return sink;
}

// Every module's logger writes into one distributing sink, so init() can swap the real sink
// while other threads log.
class Registry {
 public:
  static Registry& instance() {
    // Never destroyed: threads may still log while static destructors run at exit.
    static Registry* registry = new Registry;
    return *registry;
  }

  // The reference stays valid for the life of the process, since entries are never erased and each
  // Target has its own heap allocation. Logger relies on this by keeping a plain pointer.
  const Target& target(std::string_view module) {
    std::lock_guard lock(mutex_);
    auto it = targets_.find(module);
    if (it != targets_.end()) return *it->second;
    auto target = std::make_unique<Target>();
    // Computed under the lock, so a concurrent install() is either already visible here or finds
    // this target in its own loop.
    target->level.store(static_cast<int>(level_for(directives_, module)), std::memory_order_relaxed);
    target->sink = std::make_shared<spdlog::logger>(std::string(module), dist_);
    // spdlog's own default of info would swallow debug and trace records; this leaves the decision
    // to the target's level.
    target->sink->set_level(spdlog::level::trace);
    return *targets_.emplace(std::string(module), std::move(target)).first->second;
  }

  void install(FilterSpec spec, ColorChoice color) {
    Pattern pattern;
    if (spec.text_pattern) {
      std::string error;
      // A pattern that fails to compile stays null, which means no text filtering; the directives
      // still apply.
      pattern = compile_pattern(*spec.text_pattern, &error);
      if (!pattern) spec.warnings.push_back(fmt::format("invalid log text filter: {}", error));
    }
    // Printed directly rather than logged, so the filter being installed cannot hide them.
    for (const auto& warning : spec.warnings) std::fprintf(stderr, "warning: %s\n", warning.c_str());

    dist_->set_sinks({make_stderr_sink(color)});
    std::lock_guard lock(mutex_);
    directives_ = std::move(spec.directives);
    pattern_ = std::move(pattern);
    for (auto& [module, target] : targets_)
      target->level.store(static_cast<int>(level_for(directives_, module)), std::memory_order_relaxed);
  }

  // Hands out a shared copy, so install() may replace the pattern while another thread is still
  // matching with the old one.
  Pattern pattern() {
    std::lock_guard lock(mutex_);
    return pattern_;
  }

 private:
  Registry() : dist_(std::make_shared<spdlog::sinks::dist_sink_mt>()) {
    // Makes logging work before init(), with automatic colour and the default filter.
    dist_->set_sinks({make_stderr_sink(ColorChoice::Auto)});
    directives_ = parse_filter(std::nullopt).directives;
  }

  std::mutex mutex_;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> dist_;
  std::vector<Directive> directives_;
  Pattern pattern_;
  // std::less<> allows lookup by string_view without building a string.
  std::map<std::string, std::unique_ptr<Target>, std::less<>> targets_;
};

}  // namespace

FilterSpec parse_filter(std::optional<std::string_view> spec) {
  FilterSpec out;
  if (spec) {
    std::string_view list = *spec;
    // The first slash ends the list, so the pattern may itself hold commas and slashes: "info/a,b"
    // gives the directive "info" and the pattern "a,b".
    if (auto slash = list.find('/'); slash != std::string_view::npos) {
      out.text_pattern = std::string(list.substr(slash + 1));
      list = list.substr(0, slash);
    }
    while (!list.empty()) {
      size_t comma = list.find(',');
      std::string_view part = trim(list.substr(0, comma));
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      if (part.empty()) continue;

      std::optional<Directive> directive;
      // A bare word is tried as a level before a module path, so "debug" sets the general level,
      // while "debug=info" names a module.
      if (auto eq = part.find('='); eq != std::string_view::npos) {
        std::string_view module = trim(part.substr(0, eq));
        auto level = parse_level(trim(part.substr(eq + 1)));
        if (level && valid_module_path(module)) directive = Directive{std::string(module), *level};
      } else if (auto level = parse_level(part)) {
        directive = Directive{std::nullopt, *level};
      } else if (valid_module_path(part)) {
        directive = Directive{std::string(part), Level::Trace};
      }
      if (!directive) {
        out.warnings.push_back(fmt::format("invalid logging directive '{}', ignoring it", part));
        continue;
      }
      // A later directive for the same module replaces the earlier one.
      std::erase_if(out.directives, [&](const Directive& d) { return d.module == directive->module; });
      out.directives.push_back(std::move(*directive));
    }
  }
  // Without this fallback level_for() would answer Off for every module and even errors would
  // vanish.
  if (out.directives.empty()) out.directives.push_back({std::nullopt, Level::Error});
  return out;
}

// The longest covering module wins, whatever the order. With "warn,pelorn=info,pelorn::ssh=debug",
// "pelorn::ssh::auth" gets debug, "pelorn::db" gets info and "other" gets warn. If only modules
// are listed, an uncovered one gets Off.
Level level_for(const std::vector<Directive>& directives, std::string_view module) {
  const Directive* best = nullptr;
  for (const auto& d : directives) {
    if (!d.module) {
      if (!best) best = &d;
      continue;
    }
    if (!covers(*d.module, module)) continue;
    if (!best || !best->module || best->module->size() < d.module->size()) best = &d;
  }
  return best ? best->level : Level::Off;
}

// Case matters here, unlike in level names: "ALWAYS" gives Auto, as does an unset value.
ColorChoice parse_style(std::optional<std::string_view> style) {
  if (style == "always") return ColorChoice::Always;
  if (style == "never") return ColorChoice::Never;
  return ColorChoice::Auto;
}

void init(std::optional<std::string_view> filter, std::optional<std::string_view> style) {
  Registry::instance().install(parse_filter(filter), parse_style(style));
}

void init_from_env() {
  auto env = [](const char* name) -> std::optional<std::string_view> {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    // The view points into the environment, which must not change until init() returns; what
    // install() keeps is copied.
    return std::string_view(value);
  };
  init(env("PELORN_LOG"), env("PELORN_LOG_STYLE"));
}

Logger get(std::string_view module) { return Logger(&Registry::instance().target(module)); }

namespace detail {

const std::atomic<int>& max_level(const Target& target) { return target.level; }

void write(const Target& target, Level level, std::string_view text) {
  // Taking a copy of the pattern first lets the regex run without holding the registry's mutex.
  if (Pattern pattern = Registry::instance().pattern(); pattern && !pattern_matches(pattern.get(), text)) return;
  // Passed as finished text, not as a format string, so braces in it are printed unchanged.
  target.sink->log(to_spdlog(level), spdlog::string_view_t(text.data(), text.size()));
}

}  // namespace detail

}  // namespace pelorn::util::log
