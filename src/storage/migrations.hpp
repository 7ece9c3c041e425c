#pragma once
// The database layout and the steps that bring a database of any earlier version up to date.
// The layout is a stored format: databases written by earlier versions must keep opening.
#include <cstdint>
#include <span>
#include <string_view>

#include "storage/db.hpp"

namespace pelorn::storage {

// A column a migration makes sure of. Names and definitions are program constants.
struct ColumnAddition {
  std::string_view table;
  std::string_view column;
  std::string_view definition;
};

struct Migration {
  std::int32_t version;
  std::string_view description;
  std::string_view script;  // may be empty
  std::span<const ColumnAddition> columns;
};

// In version order; a new database passes through all of them at its first start.
extern const std::span<const Migration> MIGRATIONS;

// The first schema (seven tables, then four indexes). It already holds the columns that
// versions 2 and 3 add to databases created by earlier scripts.
extern const std::string_view kInitialSchema;

// Applies, in order, every migration newer than the highest version in _migrations and records
// each one with its time. A failed script or record ends the run with the engine's error.
StorageResult<void> run_migrations(Db& db);

// Adds a column when the table lacks it. Never fails: a column that cannot be added is left for
// the statements that use it to report.
void ensure_column(Db& db, std::string_view table, std::string_view column, std::string_view definition);

}  // namespace pelorn::storage
