#pragma once
// The engine's own output (its standard output and error), kept in a log file of ours rather than
// mixed into Pelorn's standard error. Each start begins a fresh file and moves the last one to
// "<file>.1"; a file that reaches 4 MiB is moved there too, so the two hold 8 MiB at most.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "util/result.hpp"
#include "util/unique_fd.hpp"

namespace pelorn::local_ai {

inline constexpr std::uintmax_t kEngineLogLimit = 4 * 1024 * 1024;

// Moves the last log aside, creates a fresh one (readable by the user only) and drains a new pipe
// into it on the runtime until every writer has closed it. Returns the pipe's writing end, to be
// handed to the engine as its standard output and error and then closed here. `complete`, when
// given, is set once every writer has closed the pipe and all it carried is in the file.
Result<util::UniqueFd> open_engine_log(const std::filesystem::path& log_file,
                                       std::uintmax_t limit = kEngineLogLimit,
                                       std::shared_ptr<std::atomic<bool>> complete = nullptr);

// Why an engine failed, as its log says it.
struct LoggedFailure {
  enum class Cause {
    Other,
    ModelFile,  // the model file could not be read or loaded
    PortInUse,  // the engine could not bind its port
  };
  // The cause line as the user reads it: without the log's time and level prefix and without the
  // name of the function that wrote it, at most 300 bytes.
  std::string line;
  Cause cause = Cause::Other;
};

// The first line of an engine log that reports an error (the cause; the lines after it mostly
// restate it). A line with the newer servers' prefix ("0.00.004.039 E ") counts when its level
// is E; a plain line when it says error, failed, invalid, cannot, unable, couldn't or could not.
// nullopt when the log has none or cannot be read.
std::optional<LoggedFailure> logged_failure(const std::filesystem::path& log_file);

}  // namespace pelorn::local_ai
