#pragma once
// The storage layer's error. Its text() is what crosses the bridge, so the wording is fixed.
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace pelorn::storage {

enum class StorageErrorKind { Sqlite, NoDataDir, CreateDir, NotAnExport };

// What a single-row query reports when it finds nothing; callers that treat "absent" as a
// normal outcome test for it with StorageError::is_no_rows().
inline constexpr std::string_view kNoRowsMessage = "Query returned no rows";

struct StorageError {
  StorageErrorKind kind;
  // Sqlite: the engine's (or this layer's) message. CreateDir: the I/O error's text. NotAnExport:
  // what makes a configuration file's payload no export, as check_export_payload says it.
  std::string detail;

  // "SQLite error: {detail}", "Failed to determine data directory",
  // "Failed to create data directory: {detail}", or the detail of NotAnExport.
  std::string text() const;

  static StorageError sqlite(std::string message) { return {StorageErrorKind::Sqlite, std::move(message)}; }
  static StorageError no_data_dir() { return {StorageErrorKind::NoDataDir, {}}; }
  static StorageError create_dir(std::string io_error) { return {StorageErrorKind::CreateDir, std::move(io_error)}; }
  static StorageError no_rows() { return sqlite(std::string(kNoRowsMessage)); }
  static StorageError not_an_export(std::string why) { return {StorageErrorKind::NotAnExport, std::move(why)}; }
  // The system's own failures reported through the storage layer (a missing salt, a bad
  // verifier, …) read "SQLite error: Invalid parameter name: {message}"; stored and shown texts
  // rely on that wording.
  static StorageError invalid_parameter(std::string_view message) {
    return sqlite("Invalid parameter name: " + std::string(message));
  }

  bool is_no_rows() const { return kind == StorageErrorKind::Sqlite && detail == kNoRowsMessage; }
};

template <class T>
using StorageResult = Result<T, StorageError>;

}  // namespace pelorn::storage
