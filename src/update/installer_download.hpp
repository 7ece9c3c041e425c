#pragma once
// Saving a release's installer in the Downloads folder. The file appears under its name only
// complete and verified: its length as announced by the server and by the release feed, and its
// SHA-256 as the feed publishes it. Nothing downloaded is ever opened or run here.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/json_writer.hpp"
#include "util/result.hpp"

namespace pelorn::update {

// The whole exchange, from the request to the last byte.
inline constexpr std::chrono::seconds kDownloadDeadline{300};
inline constexpr unsigned kMaxRedirects = 10;
inline constexpr std::string_view kUpdaterUserAgent = "Pelorn-Updater/1.0";

struct InstallerRequest {
  std::string url;
  std::string filename;                // the asset's name; only its last part is used
  std::optional<std::uint64_t> size;   // the asset's size as the feed gives it
  std::optional<std::string> sha256;   // the asset's digest as the feed gives it, hexadecimal
};

// The payload of `download-progress`.
struct DownloadProgress {
  std::uint64_t received = 0;
  std::uint64_t total = 0;
  std::uint32_t progress = 0;  // whole percent of total
};
void write_json(bridge::JsonWriter& w, const DownloadProgress& p);

// The name the installer is saved under: the last part of `filename` ("/" and "\" separate).
// "Invalid filename" when that part is empty, "." or "..", or holds a control character.
Result<std::string> installer_file_name(std::string_view filename);

// Downloads `request.url` into `downloads` (nullopt: the system names no Downloads folder),
// calling `progress` whenever the whole percent received changes (only when the server announces a
// length). Answers the saved file's path, or the text of what went wrong; on any failure nothing
// is left under the installer's name that was not there before. Blocking.
Result<std::filesystem::path> download_installer(const std::optional<std::filesystem::path>& downloads,
                                                 const InstallerRequest& request, std::chrono::milliseconds deadline,
                                                 const std::function<void(const DownloadProgress&)>& progress);

}  // namespace pelorn::update
