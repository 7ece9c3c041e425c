/*
 * Checks the text form of a UTC time against fixed examples, then reads the live clock to see that
 * it yields whole 100 ns ticks and text of the same form.
 */
#include "util/time.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace pelorn::util {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

struct StampCase {
  const char* label;
  UtcTime time;
  const char* expect;
};

constexpr sys_days kJan7 = 2025y / January / 7;

// The fraction is cut to 100 ns ticks, not rounded, and loses trailing zeros but keeps one digit:
// 123'456'789ns gives .1234567, 250ms gives .25 and 99ns gives .0.
TEST(StoredTime, TextForm) {
  const StampCase cases[] = {
      {"seven fraction digits, one-digit hour", kJan7 + 9h + 5min + 3s + 123'456'700ns,
       "2025-01-07 9:05:03.1234567 +00:00:00"},
      {"whole second keeps one zero", kJan7 + 13h, "2025-01-07 13:00:00.0 +00:00:00"},
      {"quarter second drops trailing zeros", kJan7 + 13h + 250ms, "2025-01-07 13:00:00.25 +00:00:00"},
      {"midnight", UtcTime(kJan7), "2025-01-07 0:00:00.0 +00:00:00"},
      {"finer than 100 ns is dropped", kJan7 + 13h + 123'456'789ns, "2025-01-07 13:00:00.1234567 +00:00:00"},
      {"below one tick reads as whole", kJan7 + 13h + 99ns, "2025-01-07 13:00:00.0 +00:00:00"},
      {"one tick", kJan7 + 13h + 100ns, "2025-01-07 13:00:00.0000001 +00:00:00"},
      {"last tick of a year", sys_days(2024y / December / 31) + 23h + 59min + 59s + 999'999'900ns,
       "2024-12-31 23:59:59.9999999 +00:00:00"},
      {"leap day", sys_days(2024y / February / 29) + 10h + 1min, "2024-02-29 10:01:00.0 +00:00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(format_timestamp(c.time), c.expect);
  }
}

TEST(StoredTime, ClockIsReadInWholeTicks) {
  const auto before = system_clock::now();
  const UtcTime now = utc_now();
  EXPECT_EQ(now.time_since_epoch().count() % 100, 0);
  // Cutting to a tick can put now slightly earlier than before, hence abs.
  EXPECT_LE(abs(duration_cast<milliseconds>(now - before)), 1000ms);

  // The hour has no leading zero, so 9 and 13 match but 09 does not.
  static const std::regex kForm(R"(\d{4}-\d{2}-\d{2} (1?\d|2[0-3]):\d{2}:\d{2}\.\d{1,7} \+00:00:00)");
  const auto text = now_text();
  EXPECT_TRUE(std::regex_match(text, kForm)) << text;
}

}  // namespace
}  // namespace pelorn::util
