/*
 * Checks logging in two layers. The parsing functions are called directly on filter and style
 * text, then whole records go through init and get and are read back from captured standard error.
 * The output tests call init inside the capture, so that its warnings about a bad filter are
 * caught as well. What init sets outlives a test, so the fixture resets it afterwards.
 */
#include "util/log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Counts how often it is formatted, to show filtered records cost no formatting.
struct Expensive {
  static inline int formatted = 0;
};

}  // namespace

// Inherits parse from the string_view formatter, so a plain "{}" works without a parse of its own.
template <>
struct fmt::formatter<Expensive> : fmt::formatter<std::string_view> {
  auto format(const Expensive&, fmt::format_context& ctx) const {
    // format is const, but the counter is static, so it can still be changed here.
    ++Expensive::formatted;
    return fmt::formatter<std::string_view>::format("expensive", ctx);
  }
};

namespace pelorn::util::log {
namespace {

// A directive without a module name sets the level for modules that no other directive matches.
Directive all(Level level) { return {std::nullopt, level}; }
Directive module(const char* name, Level level) { return {std::string(name), level}; }

struct ParseCase {
  const char* label;
  std::optional<std::string_view> spec;
  std::vector<Directive> directives;
  std::optional<std::string> pattern;
  size_t warnings;
};

// Directives are compared in order. A repeated one keeps its first place and takes the later
// level: "info,pelorn::a=warn,debug,pelorn::a=trace" gives Debug as default, then Trace for
// pelorn::a. With no valid directive the result is a default of Error, but a filter that names
// just a module gets no default. The pattern starts after the first slash, so "/lost/found" yields
// "lost/found".
TEST(LogFilter, ParsesDirectives) {
  const ParseCase cases[] = {
      {"unset", std::nullopt, {all(Level::Error)}, std::nullopt, 0},
      {"empty", "", {all(Level::Error)}, std::nullopt, 0},
      {"a level", "info", {all(Level::Info)}, std::nullopt, 0},
      {"a level in capitals", "DEBUG", {all(Level::Debug)}, std::nullopt, 0},
      {"module and default", "pelorn::ssh=debug,warn", {module("pelorn::ssh", Level::Debug), all(Level::Warn)},
       std::nullopt, 0},
      {"bare module means everything", "pelorn::ssh", {module("pelorn::ssh", Level::Trace)}, std::nullopt, 0},
      {"blanks and empty parts", " debug , pelorn::ssh = off ,,",
       {all(Level::Debug), module("pelorn::ssh", Level::Off)}, std::nullopt, 0},
      {"later wins", "info,pelorn::a=warn,debug,pelorn::a=trace",
       {all(Level::Debug), module("pelorn::a", Level::Trace)}, std::nullopt, 0},
      {"bad level skipped", "pelorn::ssh=loud,info", {all(Level::Info)}, std::nullopt, 1},
      {"nothing valid", "pelorn ssh,=info,a=b=c,x::,::x", {all(Level::Error)}, std::nullopt, 5},
      {"with pattern", "info/conn.*lost", {all(Level::Info)}, "conn.*lost", 0},
      {"pattern only", "/lost/found", {all(Level::Error)}, "lost/found", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto spec = parse_filter(c.spec);
    EXPECT_EQ(spec.directives, c.directives);
    EXPECT_EQ(spec.text_pattern, c.pattern);
    EXPECT_EQ(spec.warnings.size(), c.warnings);
  }
}

// The longest matching path decides: "pelorn::ssh::auth::agent" falls under both pelorn::ssh=debug
// and pelorn::ssh::auth=off, and gets Off. Where nothing matches and there is no default, the
// level is Off.
TEST(LogFilter, MostSpecificModuleWins) {
  auto with_default = parse_filter("warn,pelorn::ssh=debug,pelorn::ssh::auth=off,pelorn::sftp").directives;
  auto without_default = parse_filter("pelorn::ssh=debug").directives;
  struct Case {
    // A reference, so both vectors have to be named locals that outlive the table.
    const std::vector<Directive>& directives;
    const char* module;
    Level expect;
  } cases[] = {
      {with_default, "pelorn::ssh", Level::Debug},
      {with_default, "pelorn::ssh::channel", Level::Debug},
      {with_default, "pelorn::ssh::auth", Level::Off},
      {with_default, "pelorn::ssh::auth::agent", Level::Off},
      {with_default, "pelorn::sshd", Level::Warn},  // a prefix only counts at "::"
      {with_default, "pelorn::sftp::transfer", Level::Trace},
      {with_default, "pelorn::app", Level::Warn},
      {without_default, "pelorn::app", Level::Off},
      {without_default, "pelorn::ssh::auth", Level::Debug},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.module);
    EXPECT_EQ(level_for(c.directives, c.module), c.expect);
  }
}

// Case matters here, unlike in level names: "ALWAYS" falls back to Auto, while "DEBUG" is a valid
// level.
TEST(LogStyle, OnlyAlwaysAndNeverForceColour) {
  EXPECT_EQ(parse_style("always"), ColorChoice::Always);
  EXPECT_EQ(parse_style("never"), ColorChoice::Never);
  EXPECT_EQ(parse_style("auto"), ColorChoice::Auto);
  EXPECT_EQ(parse_style("ALWAYS"), ColorChoice::Auto);
  EXPECT_EQ(parse_style(std::nullopt), ColorChoice::Auto);
}

// What reaches standard error once logging is configured.
class LogOutput : public ::testing::Test {
 protected:
  // Runs after a failed test too, so one test's filter and colour choice do not leak into the
  // next.
  void TearDown() override { init(std::nullopt, std::nullopt); }

  template <class Body>
  std::string stderr_of(Body body) {
    ::testing::internal::CaptureStderr();
    // The body has to return normally, since the capture is ended by the call after it.
    body();
    return ::testing::internal::GetCapturedStderr();
  }
};

TEST_F(LogOutput, UnsetWritesErrorsOnlyWithTheirModule) {
  // Taken before init on purpose: the logger must obey settings made later.
  auto log = get("pelorn::logtest::unset");
  auto out = stderr_of([&] {
    init(std::nullopt, "never");
    log.error("disk {} is full", "sda");
    log.warn("a warning");
    log.info("some info");
  });
  EXPECT_NE(out.find("pelorn::logtest::unset"), std::string::npos) << out;
  EXPECT_NE(out.find("disk sda is full"), std::string::npos) << out;
  EXPECT_EQ(out.find("a warning"), std::string::npos) << out;
  EXPECT_EQ(out.find("some info"), std::string::npos) << out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
}

TEST_F(LogOutput, ModuleLevelsAndTextPatternApply) {
  auto out = stderr_of([&] {
    // A record must pass both level and pattern. "drop: no match" passes the level but lacks
    // "keep", the trace record is below debug, and pelorn::logtest::app matches no directive, so
    // even its error is dropped.
    init("pelorn::logtest::ssh=debug/keep", "never");
    get("pelorn::logtest::ssh::auth").debug("keep: auth step");
    get("pelorn::logtest::ssh").debug("drop: no match");
    get("pelorn::logtest::ssh").trace("keep: too verbose");
    get("pelorn::logtest::app").error("keep: other module");
  });
  EXPECT_NE(out.find("keep: auth step"), std::string::npos) << out;
  EXPECT_EQ(out.find("drop: no match"), std::string::npos) << out;
  EXPECT_EQ(out.find("too verbose"), std::string::npos) << out;
  EXPECT_EQ(out.find("other module"), std::string::npos) << out;
}

TEST_F(LogOutput, InvalidDirectivesAreReportedAndSkipped) {
  auto out = stderr_of([&] {
    // Splits at the slash into three directives and the pattern "[unclosed", which is no valid
    // regex. The info directive still applies, and the broken pattern holds nothing back: "still
    // logging" gets through without containing it.
    init("pelorn::logtest=loud,info,(/[unclosed", "never");
    get("pelorn::logtest").info("still logging");
  });
  EXPECT_NE(out.find("warning: invalid logging directive 'pelorn::logtest=loud'"), std::string::npos) << out;
  EXPECT_NE(out.find("warning: invalid logging directive '('"), std::string::npos) << out;
  EXPECT_NE(out.find("warning: invalid log text filter"), std::string::npos) << out;
  EXPECT_NE(out.find("still logging"), std::string::npos) << out;
}

TEST_F(LogOutput, AlwaysForcesColourEvenWithoutATerminal) {
  auto out = stderr_of([&] {
    init("info", "always");
    get("pelorn::logtest").info("coloured");
  });
  // ESC and "[" open a terminal colour sequence.
  EXPECT_NE(out.find("\x1b["), std::string::npos) << out;
}

TEST_F(LogOutput, FilteredRecordsAreNotFormattedAndLoggersFollowReconfiguration) {
  auto log = get("pelorn::logtest::cheap");
  Expensive::formatted = 0;
  auto out = stderr_of([&] {
    init("warn", "never");
    // The argument is still constructed, but at level warn its formatter must not run, so the
    // final count of 1 comes from the second debug call.
    log.debug("{}", Expensive{});
    EXPECT_FALSE(log.enabled(Level::Debug));
    init("pelorn::logtest::cheap=debug", "never");
    log.debug("now {}", Expensive{});
  });
  EXPECT_EQ(Expensive::formatted, 1);
  EXPECT_NE(out.find("now expensive"), std::string::npos) << out;
}

}  // namespace
}  // namespace pelorn::util::log
