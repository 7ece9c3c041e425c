#include "local_ai/paths.hpp"

#include <system_error>

#include "platform/folders.hpp"
#include "util/os_error.hpp"

namespace pelorn::local_ai {

namespace {

constexpr const char* kBinFolder = "bin";
constexpr const char* kLogsFolder = "logs";
constexpr const char* kModelsFolder = "models";
constexpr const char* kRecordFile = "llama-server.pid";

}  // namespace

Result<std::filesystem::path> app_data_dir() {
  auto dir = platform::data_dir();
  if (!dir) return fail("Failed to get APPDATA environment variable");
  return *dir;
}

Result<std::filesystem::path> default_binary_path() {
  PELORN_TRY_ASSIGN(auto data, app_data_dir());
  return data / kBinFolder / "llama-server";
}

Result<std::filesystem::path> models_dir() {
  PELORN_TRY_ASSIGN(auto data, app_data_dir());
  auto dir = data / kModelsFolder;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail("Failed to create models directory: " + util::os_error_text(ec.value()));
  return dir;
}

std::filesystem::path engine_record_path(const std::filesystem::path& data_dir) {
  return data_dir / kBinFolder / kRecordFile;
}

std::filesystem::path engine_log_path(const std::filesystem::path& data_dir) {
  return data_dir / kLogsFolder / "llama-server.log";
}

std::vector<std::filesystem::path> engine_entries() {
  const std::filesystem::path bin = kBinFolder;
  return {bin, bin / kRecordFile, kLogsFolder, kModelsFolder};
}

}  // namespace pelorn::local_ai
