#include "local_ai/binary_manager.hpp"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "local_ai/diagnostics.hpp"
#include "platform/process.hpp"
#include "util/runtime.hpp"
#include "util/utf8.hpp"

namespace pelorn::local_ai {

namespace {

constexpr const char* kProgram = "llama-server";
constexpr const char* kPathVariable = "LLAMA_SERVER_PATH";
constexpr const char* kNotFound = "llama-server not found. Please install via: brew install llama.cpp";

// What one step of the search says about its candidate ("{}"), for each outcome of its probe;
// nullptr says nothing.
struct StepLines {
  const char* cannot_start;
  const char* failed;
  const char* works;
};

void say(const char* line, const std::string& candidate) {
  if (line) progress_line(fmt::format(fmt::runtime(line), candidate));
}

// `<candidate> --help`, within the limit: the candidate when it exits with 0.
std::optional<std::string> probe(const std::string& candidate, const StepLines& lines,
                                 std::chrono::milliseconds limit) {
  auto ran = platform::run_to_end({candidate, "--help"}, false, limit);
  if (!ran) {
    say(lines.cannot_start, candidate);
    return std::nullopt;
  }
  if (!ran->status.success()) {
    say(lines.failed, candidate);
    return std::nullopt;
  }
  say(lines.works, candidate);
  return candidate;
}

bool exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

std::string trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return std::string(s.substr(first, s.find_last_not_of(kSpace) - first + 1));
}

std::optional<std::string> from_variable(const SearchPlaces& places) {
  const char* value = std::getenv(kPathVariable);
  if (value == nullptr || util::utf8_error(value)) return std::nullopt;
  const std::string custom = value;
  progress(">>> [BINARY_MANAGER] Checking LLAMA_SERVER_PATH: {}", custom);
  if (!exists(custom)) {
    progress(">>> [BINARY_MANAGER] ✗ Custom path does not exist: {}", custom);
    return std::nullopt;
  }
  return probe(custom,
               {">>> [BINARY_MANAGER] ✗ Could not execute custom path",
                ">>> [BINARY_MANAGER] ✗ Custom path exists but --help failed",
                ">>> [BINARY_MANAGER] ✓ Custom llama-server path works: {}"},
               places.probe_limit);
}

std::optional<std::string> from_fixed_paths(const SearchPlaces& places) {
  for (const auto& path : places.fixed_paths) {
    if (!exists(path)) continue;
    progress(">>> [BINARY_MANAGER] Found file at: {}", path);
    auto found = probe(path,
                       {">>> [BINARY_MANAGER] ✗ Could not execute: {}",
                        ">>> [BINARY_MANAGER] ✗ File exists at {} but --help failed",
                        ">>> [BINARY_MANAGER] ✓ Found working llama-server at: {}"},
                       places.probe_limit);
    if (found) return found;
  }
  return std::nullopt;
}

std::optional<std::string> from_which(const SearchPlaces& places) {
  progress(">>> [BINARY_MANAGER] Checking PATH for llama-server...");
  auto ran = platform::run_to_end({places.which, kProgram}, true, places.probe_limit);
  if (!ran) {
    progress(">>> [BINARY_MANAGER] ✗ which command not found (or failed)");
    return std::nullopt;
  }
  if (!ran->status.success()) {
    progress(">>> [BINARY_MANAGER] ✗ which command returned non-zero status");
    return std::nullopt;
  }
  // The path's bytes as they are: the file system takes them, whatever their encoding.
  const std::string candidate = trim(ran->output);
  progress(">>> [BINARY_MANAGER] which found: {}", candidate);
  return probe(candidate,
               {nullptr, ">>> [BINARY_MANAGER] ✗ which found {} but --help failed",
                ">>> [BINARY_MANAGER] ✓ Found working llama-server via which: {}"},
               places.probe_limit);
}

std::optional<std::string> from_direct_call(const SearchPlaces& places) {
  progress(">>> [BINARY_MANAGER] Trying to run 'llama-server' directly...");
  return probe(kProgram,
               {">>> [BINARY_MANAGER] ✗ Could not execute llama-server directly",
                ">>> [BINARY_MANAGER] ✗ Direct call to llama-server failed",
                ">>> [BINARY_MANAGER] ✓ Found working llama-server via direct call"},
               places.probe_limit);
}

}  // namespace

const std::string_view kNotFoundBanner =
    "\n"
    "\n"
    "╔════════════════════════════════════════════════════════════╗\n"
    "║          llama-server not found                            ║\n"
    "╚════════════════════════════════════════════════════════════╝\n"
    "\n"
    "RECOMMENDED: Install llama-cpp via Homebrew\n"
    "  $ brew install llama.cpp\n"
    "\n"
    "Then restart the application.\n"
    "\n"
    "ALTERNATIVE: Set custom path via environment variable\n"
    "  $ export LLAMA_SERVER_PATH=/path/to/llama-server\n"
    "  Then restart the application.\n"
    "\n"
    "VERIFY INSTALLATION:\n"
    "  $ which llama-server       # Should show the path\n"
    "  $ llama-server --help      # Should show help text\n";

SearchPlaces default_search_places() {
  return SearchPlaces{{"/home/linuxbrew/.linuxbrew/bin/llama-server", "/usr/local/bin/llama-server",
                       "/usr/bin/llama-server", "/opt/llama-server/bin/llama-server"}};
}

Result<std::string> find_llama_server(const SearchPlaces& places) {
  progress(">>> [BINARY_MANAGER] Looking for llama-server binary...");
  if (auto found = from_variable(places)) return *found;
  if (auto found = from_fixed_paths(places)) return *found;
  if (auto found = from_which(places)) return *found;
  if (auto found = from_direct_call(places)) return *found;
  progress(">>> [BINARY_MANAGER] llama-server not found!");
  progress_line(kNotFoundBanner);
  return fail(kNotFound);
}

asio::awaitable<Result<std::string>> find_llama_server_async(const SearchPlaces& places) {
  co_return co_await util::on_blocking_pool([&places] { return find_llama_server(places); });
}

bool binary_exists(std::string_view binary) {
  if (binary.find('/') == std::string_view::npos) return platform::find_program(binary).has_value();
  return exists(std::string(binary));
}

}  // namespace pelorn::local_ai
