#pragma once
// Where the engine's files live under the application-data folder.
#include <filesystem>
#include <vector>

#include "util/result.hpp"

namespace pelorn::local_ai {

// The application-data folder (the one the database lives in). Fails with "Failed to get
// APPDATA environment variable" when the system names none.
Result<std::filesystem::path> app_data_dir();

// <data>/bin/llama-server: only its existence is reported (the engine status), it is never run
// from there.
Result<std::filesystem::path> default_binary_path();

// <data>/models, created with its parents when missing. Fails with "Failed to create models
// directory: {}" with the system's error text, or as app_data_dir.
Result<std::filesystem::path> models_dir();

// <data>/bin/llama-server.pid: the running engine's identity, for the next start-up's clean-up.
std::filesystem::path engine_record_path(const std::filesystem::path& data_dir);

// <data>/logs/llama-server.log: what the engine writes on its standard output and error.
std::filesystem::path engine_log_path(const std::filesystem::path& data_dir);

// The engine's entries in the data folder, relative to it: the folders of its files and its
// record, which start-up acts on.
std::vector<std::filesystem::path> engine_entries();

}  // namespace pelorn::local_ai
