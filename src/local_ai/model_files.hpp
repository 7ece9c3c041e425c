#pragma once
// The model files in the models folder: "<id>.gguf" is a complete model, "<id>.tmp" a download
// that stopped part-way and is resumed from its size.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/json_writer.hpp"
#include "util/result.hpp"

namespace pelorn::local_ai {

// A model id becomes a file-name stem in the models folder, so it must be a plain file name:
// no "/", "\", ":" or NUL (the system would read a path only up to a NUL), and not "." or "..".
bool is_valid_model_id(std::string_view id);

// The extension of a download's temporary file: part of a model, never one to offer or start.
inline constexpr std::string_view kPartialDownloadExtension = ".tmp";

// The complete model file of `id` in `models`.
std::filesystem::path model_file_path(const std::filesystem::path& models, std::string_view id);

struct DownloadedModel {
  std::string id;  // the file name without a final ".gguf" (case counts), else the whole name
  std::string path;
  std::uint64_t size = 0;
};
void write_json(bridge::JsonWriter& w, const DownloadedModel& model);

// The regular files of `models` but the downloads' temporary files ("*.tmp"): links, folders and
// names that are not UTF-8 are passed over. Sorted by id byte by byte. A folder that cannot be
// read lists as empty.
std::vector<DownloadedModel> list_models(const std::filesystem::path& models);

// Deletes the complete file of `id` ("<id>.gguf"); a partial download of it stays. "Model not
// found: {id}" for an id that breaks the rule or has no file, "Failed to delete model: {}" with
// the system's text.
Result<void> delete_model(const std::filesystem::path& models, std::string_view id);

}  // namespace pelorn::local_ai
