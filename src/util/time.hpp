#pragma once
// The one text form of every time written to the database. Stored rows are compared and sorted
// as text by earlier data, so the form must not drift: hour without a leading zero, the fraction
// of the second without trailing zeros (at least one digit), and a fixed UTC offset.
#include <chrono>
#include <string>

namespace pelorn::util {

// A UTC instant. The clock is read at 100-nanosecond resolution, which keeps the stored fraction
// at seven digits or fewer.
using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// Duration of one tick of the stored clock.
using StoredTick = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;

UtcTime utc_now();

// e.g. "2025-01-07 9:05:03.1234567 +00:00:00". Finer-than-100-ns parts of `time` are dropped.
std::string format_timestamp(UtcTime time);

// format_timestamp(utc_now()): take it once per operation and write it into every time column the
// operation sets.
std::string now_text();

}  // namespace pelorn::util
