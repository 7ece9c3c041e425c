#pragma once
// The fonts folder under the data folder and the font files in it. Nothing is kept in memory:
// the folder is the list.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/json_writer.hpp"
#include "util/result.hpp"

namespace pelorn::fonts {

struct FontInfo {
  std::string name;       // the family the page registers the font under
  std::string file_name;  // the stored file's name
  std::string path;       // the fonts folder and the name, joined with "/"
  std::uint64_t size = 0;
};
void write_json(bridge::JsonWriter& w, const FontInfo& font);

// `data_dir` is the application's data folder, nullopt when the system names none. Each
// operation checks the name first (font_name.hpp), then what it was given, and only then looks up
// the fonts folder, creating it when missing. Errors are the texts the user sees.
Result<std::filesystem::path> fonts_dir(const std::optional<std::filesystem::path>& data_dir);

// Stores `data` under the checked name, replacing a file of that name only once it is complete.
Result<FontInfo> upload_font(const std::optional<std::filesystem::path>& data_dir, std::string_view file_name,
                             std::span<const std::uint8_t> data);
Result<void> delete_font(const std::optional<std::filesystem::path>& data_dir, std::string_view file_name);
Result<std::vector<std::uint8_t>> read_font(const std::optional<std::filesystem::path>& data_dir,
                                            std::string_view file_name);
// The regular files with a font extension, sorted by family (byte order, ties in folder order).
// An unreadable folder or entry gives fewer fonts, never an error.
Result<std::vector<FontInfo>> list_fonts(const std::optional<std::filesystem::path>& data_dir);

}  // namespace pelorn::fonts
