/*
 * Builds the display text of a storage error from its kind, adding the detail where the kind
 * carries one.
 */
#include "storage/error.hpp"

namespace pelorn::storage {

std::string StorageError::text() const {
  switch (kind) {
    case StorageErrorKind::Sqlite:
      return "SQLite error: " + detail;
    case StorageErrorKind::NoDataDir:
      return "Failed to determine data directory";
    case StorageErrorKind::CreateDir:
      return "Failed to create data directory: " + detail;
    case StorageErrorKind::NotAnExport:
      return detail;
  }
  // Reached only when kind holds none of the enumerators.
  return detail;
}

}  // namespace pelorn::storage
