#include "local_ai/model_files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "util/files.hpp"
#include "util/utf8.hpp"

namespace pelorn::local_ai {

namespace {

constexpr std::string_view kModelSuffix = ".gguf";

}  // namespace

bool is_valid_model_id(std::string_view id) {
  if (id == "." || id == "..") return false;
  return id.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

std::filesystem::path model_file_path(const std::filesystem::path& models, std::string_view id) {
  return models / (std::string(id) + std::string(kModelSuffix));
}

void write_json(bridge::JsonWriter& w, const DownloadedModel& model) {
  w.begin_object();
  w.field("id", model.id);
  w.field("path", model.path);
  w.field("size", model.size);
  w.key("sha256").null();  // no checksum is kept for a file on disk
  w.end_object();
}

std::vector<DownloadedModel> list_models(const std::filesystem::path& models) {
  std::vector<DownloadedModel> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(models, ec);
  if (ec) return out;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const auto& entry = *it;
    std::error_code entry_ec;
    // symlink_status: a link counts as a link, never as what it points to.
    if (!std::filesystem::is_regular_file(entry.symlink_status(entry_ec)) || entry_ec) continue;
    const std::string name = entry.path().filename().string();
    if (util::utf8_error(name) || name.ends_with(kPartialDownloadExtension)) continue;
    const auto size = entry.file_size(entry_ec);
    if (entry_ec) continue;
    DownloadedModel model;
    model.id = name.ends_with(kModelSuffix) ? name.substr(0, name.size() - kModelSuffix.size()) : name;
    model.path = entry.path().string();
    model.size = size;
    out.push_back(std::move(model));
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return out;
}

Result<void> delete_model(const std::filesystem::path& models, std::string_view id) {
  const auto not_found = [&] { return fail("Model not found: " + std::string(id)); };
  if (!is_valid_model_id(id)) return not_found();
  const auto file = model_file_path(models, id);
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return not_found();
  if (auto removed = util::remove_file(file); !removed)
    return fail("Failed to delete model: " + std::move(removed).error());
  return {};
}

}  // namespace pelorn::local_ai
