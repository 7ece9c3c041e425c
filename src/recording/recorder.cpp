#include "recording/recorder.hpp"

#include <fmt/format.h>

#include "bridge/json_writer.hpp"

namespace pelorn::recording {

namespace {

constexpr std::uint32_t kCastVersion = 2;
constexpr std::size_t kIdCharsInName = 8;

bool allowed_in_name(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

std::string RecordingError::text() const {
  switch (kind) {
    case RecordingErrorKind::Io:
      return "IO error: " + detail;
    case RecordingErrorKind::NotFound:
      return "recording not found: " + detail;
    case RecordingErrorKind::InvalidSessionId:
      return "invalid session id for a file name: " + detail;
  }
  return detail;
}

RecordingHeader recording_header(std::uint32_t cols, std::uint32_t rows, std::optional<std::string> title,
                                 util::UtcTime now) {
  RecordingHeader header{cols, rows, std::nullopt, std::move(title)};
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (seconds >= 0) header.timestamp = static_cast<std::uint64_t>(seconds);
  return header;
}

std::string cast_text(const Recorder& recorder) {
  const RecordingHeader& h = recorder.header;
  bridge::JsonWriter header;
  header.begin_object().field("version", kCastVersion).field("width", h.width).field("height", h.height);
  if (h.timestamp) header.field("timestamp", *h.timestamp);
  if (h.title) header.field("title", *h.title);
  header.end_object();

  std::string out = std::move(header).str();
  out += '\n';
  for (const RecordingEvent& e : recorder.events) {
    bridge::JsonWriter line;
    line.begin_array().value(e.time).value(e.type).value(e.data).end_array();
    out += line.str();
    out += '\n';
  }
  return out;
}

RecordingResult<std::string> recording_file_name(std::string_view session_id, util::UtcTime now) {
  // A character outside ASCII is refused anyway, so the first eight characters that pass are the
  // first eight bytes.
  const std::string_view head = session_id.substr(0, kIdCharsInName);
  for (char c : head)
    if (!allowed_in_name(c)) return fail(RecordingError{RecordingErrorKind::InvalidSessionId, std::string(session_id)});

  using namespace std::chrono;
  const auto day = floor<days>(now);
  const year_month_day date{day};
  const hh_mm_ss clock{floor<seconds>(now - day)};
  return fmt::format("{:04}{:02}{:02}_{:02}{:02}{:02}-{}.cast", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count(), head);
}

}  // namespace pelorn::recording
