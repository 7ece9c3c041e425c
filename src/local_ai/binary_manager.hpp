#pragma once
// The search for a working llama-server: the LLAMA_SERVER_PATH variable, a few fixed install
// places, `which`, then the bare name through PATH. A candidate works when `<candidate> --help`
// exits with 0 within the probe limit.
#include <asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace pelorn::local_ai {

struct SearchPlaces {
  // Tried in order after LLAMA_SERVER_PATH; one that does not exist is passed over silently.
  std::vector<std::string> fixed_paths;
  // The program asked for llama-server's place in PATH.
  std::string which = "which";
  // A probe still running after this is killed and counts as failed: a hung candidate would
  // otherwise hold the engine lock, and with it status, stop and the local provider, for ever.
  std::chrono::milliseconds probe_limit{10'000};
};

// Homebrew's Linux prefix, the usual install prefixes, and the folder of a manual install.
SearchPlaces default_search_places();

// The text printed to standard error when nothing works (811 bytes).
extern const std::string_view kNotFoundBanner;

// The path (or the bare name "llama-server") of a working engine, or "llama-server not found.
// Please install via: brew install llama.cpp". Writes its progress lines to standard error.
// Blocks while the probes run.
Result<std::string> find_llama_server(const SearchPlaces& places);
// The same on the blocking pool.
asio::awaitable<Result<std::string>> find_llama_server_async(const SearchPlaces& places);

// Whether the text the search answered still names something: a path whose metadata can be
// read, or a bare name that PATH still finds (the spawn looks it up the same way).
bool binary_exists(std::string_view binary);

}  // namespace pelorn::local_ai
