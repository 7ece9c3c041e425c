#pragma once
// One session's recording in memory, and its file in the asciicast version 2 text format: the
// header line, then one line per event, each a compact JSON text ended by a single line feed.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"
#include "util/time.hpp"

namespace pelorn::recording {

enum class RecordingErrorKind { Io, NotFound, InvalidSessionId };

struct RecordingError {
  RecordingErrorKind kind;
  std::string detail;

  static RecordingError io(std::string detail) { return {RecordingErrorKind::Io, std::move(detail)}; }
  // "IO error: {}", "recording not found: {}", "invalid session id for a file name: {}"
  std::string text() const;
};

template <class T>
using RecordingResult = Result<T, RecordingError>;

struct RecordingHeader {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Whole seconds since the Unix epoch at the start; none while the clock reads before it.
  std::optional<std::uint64_t> timestamp;
  std::optional<std::string> title;
};

struct RecordingEvent {
  double time;       // seconds since the recording started
  std::string type;  // the asciicast event type, "o" for output
  std::string data;
};

struct Recorder {
  std::filesystem::path path;  // where the file goes at stop
  RecordingHeader header;
  std::vector<RecordingEvent> events;
};

// The header of a recording started at `now` with the terminal's size.
RecordingHeader recording_header(std::uint32_t cols, std::uint32_t rows, std::optional<std::string> title,
                                 util::UtcTime now);

// The whole file: {"version":2,"width":W,"height":H,"timestamp":T,"title":"…"} without the keys
// of absent values, then [time,type,data] per event (a non-finite time as null).
std::string cast_text(const Recorder& recorder);

// "YYYYMMDD_HHMMSS-<id>.cast" in UTC, with the id's first eight characters (all when shorter), so
// names sort by start time. Those characters become part of a path: only ASCII letters, digits
// and "-" are taken, anything else fails with InvalidSessionId.
RecordingResult<std::string> recording_file_name(std::string_view session_id, util::UtcTime now);

}  // namespace pelorn::recording
