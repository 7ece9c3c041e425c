/*
 * Reads the system clock in 100-nanosecond ticks and formats times as database text.
 */
#include "util/time.hpp"

#include <fmt/format.h>

namespace pelorn::util {

namespace {

UtcTime truncate_to_tick(UtcTime time) {
  // floor rounds towards the past, also for times before 1970.
  return std::chrono::floor<StoredTick>(time);
}

}  // namespace

UtcTime utc_now() {
  return truncate_to_tick(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

std::string format_timestamp(UtcTime time) {
  using namespace std::chrono;
  time = truncate_to_tick(time);
  const auto day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss clock{time - day};

  auto fraction = fmt::format("{:09}", clock.subseconds().count());
  const auto last = fraction.find_last_not_of('0');
  // 120 ms gives "120000000", cut to "12"; all zeros find no digit and keep one "0".
  fraction.resize(last == std::string::npos ? 1 : last + 1);

  // The hour alone is unpadded, as stored rows expect.
  return fmt::format("{:04}-{:02}-{:02} {}:{:02}:{:02}.{} +00:00:00", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count(), fraction);
}

std::string now_text() { return format_timestamp(utc_now()); }

}  // namespace pelorn::util
