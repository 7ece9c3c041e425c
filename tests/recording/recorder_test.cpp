// The recording file's text and name, and the player users have reading what the writer wrote.
#include "recording/recorder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "support/asciinema.hpp"
#include "support/temp_dir.hpp"

namespace pelorn::recording {
namespace {

using namespace std::chrono;

// 2025-01-07 09:05:03.75 UTC
const util::UtcTime kStart = sys_days{year{2025} / January / 7} + 9h + 5min + 3s + 750ms;

TEST(RecordingName, TakesOnlyLettersDigitsAndHyphensFromTheIdsFirstEightCharacters) {
  struct Case {
    const char* label;
    std::string id;
    std::string expect;  // the name, or the error text
  } cases[] = {
      {"uuid", "3f2b8c1e-9d4a-4f6b-a1c2-0e5d7f9b3a21", "20250107_090503-3f2b8c1e.cast"},
      {"shorter than eight", "ab-9", "20250107_090503-ab-9.cast"},
      {"empty", "", "20250107_090503-.cast"},
      {"capitals", "ABCDEFGH", "20250107_090503-ABCDEFGH.cast"},
      {"slash after the eighth", "abcdefgh/../../x", "20250107_090503-abcdefgh.cast"},
      {"slash", "abc/defgh", "invalid session id for a file name: abc/defgh"},
      {"backslash", "ab\\cdefgh", "invalid session id for a file name: ab\\cdefgh"},
      {"dot", "..", "invalid session id for a file name: .."},
      {"space", "ab cdefg", "invalid session id for a file name: ab cdefg"},
      {"non-ASCII", "abcdéfgh", "invalid session id for a file name: abcdéfgh"},
      {"non-ASCII as the eighth", "abcdefgé", "invalid session id for a file name: abcdefgé"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto name = recording_file_name(c.id, kStart);
    EXPECT_EQ(name ? *name : name.error().text(), c.expect);
  }
  // Names sort by start time: every field zero-padded.
  const util::UtcTime early = sys_days{year{2001} / March / 4} + 1h + 2min + 3s;
  EXPECT_EQ(recording_file_name("x", early).value(), "20010304_010203-x.cast");
}

TEST(RecordingFile, HeaderIsOneCompactLineWithoutAbsentKeys) {
  struct Case {
    const char* label;
    std::optional<std::string> title;
    util::UtcTime start;
    std::string expect;
  } cases[] = {
      {"no title", std::nullopt, kStart, "{\"version\":2,\"width\":80,\"height\":24,\"timestamp\":1736240703}\n"},
      {"title", "prod \"db\" \\ 東京", kStart,
       "{\"version\":2,\"width\":80,\"height\":24,\"timestamp\":1736240703,\"title\":\"prod \\\"db\\\" \\\\ 東京\"}\n"},
      {"empty title", "", kStart, "{\"version\":2,\"width\":80,\"height\":24,\"timestamp\":1736240703,\"title\":\"\"}\n"},
      {"clock before the epoch", std::nullopt, util::UtcTime{} - 5s, "{\"version\":2,\"width\":80,\"height\":24}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Recorder r{"/unused", recording_header(80, 24, c.title, c.start), {}};
    EXPECT_EQ(cast_text(r), c.expect);
  }
  Recorder wide{"/unused", recording_header(4294967295u, 0, std::nullopt, kStart), {}};
  EXPECT_EQ(cast_text(wide), "{\"version\":2,\"width\":4294967295,\"height\":0,\"timestamp\":1736240703}\n");
}

TEST(RecordingFile, EventLinesAreReadByTheAsciinemaPlayer) {
  Recorder r{"/unused", recording_header(100, 30, std::string("demo"), kStart), {}};
  r.events = {
      {0.25, "o", "h\xc3\xa9llo \"q\" \\ "},
      {1.0, "o", "\x1b[1mbold\x1b[0m\x01"},
      {std::numeric_limits<double>::quiet_NaN(), "o", "|tail"},
      {std::numeric_limits<double>::infinity(), "o", "|end"},
  };
  const std::string text = cast_text(r);
  EXPECT_EQ(text,
            "{\"version\":2,\"width\":100,\"height\":30,\"timestamp\":1736240703,\"title\":\"demo\"}\n"
            "[0.25,\"o\",\"h\xc3\xa9llo \\\"q\\\" \\\\ \"]\n"
            "[1.0,\"o\",\"\\u001b[1mbold\\u001b[0m\\u0001\"]\n"
            "[null,\"o\",\"|tail\"]\n"
            "[null,\"o\",\"|end\"]\n");

  test::TempDir dir;
  const auto file = dir / "events.cast";
  std::ofstream(file, std::ios::binary) << text;
  const auto played = test::asciinema_cat(file);
  EXPECT_EQ(played.exit_code, 0) << played.output;
  EXPECT_EQ(played.output, "h\xc3\xa9llo \"q\" \\ \x1b[1mbold\x1b[0m\x01|tail|end");
}

}  // namespace
}  // namespace pelorn::recording
