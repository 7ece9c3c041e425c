#include "storage/config_export.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "util/files.hpp"

namespace pelorn::storage {

namespace {

void write_column(bridge::JsonWriter& out, sqlite3_stmt* s, int column) {
  switch (sqlite3_column_type(s, column)) {
    case SQLITE_INTEGER:
      out.value(static_cast<std::int64_t>(sqlite3_column_int64(s, column)));
      break;
    case SQLITE_FLOAT:
      out.value(sqlite3_column_double(s, column));  // non-finite values are written as null
      break;
    case SQLITE_TEXT: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, column));
      const int size = sqlite3_column_bytes(s, column);
      out.value(std::string_view(text ? text : "", static_cast<std::size_t>(size)));
      break;
    }
    default:  // BLOB (sealed legacy credentials) and NULL
      out.null();
  }
}

}  // namespace

void write_json(bridge::JsonWriter& w, const ImportCounts& counts) {
  w.begin_object().field("imported", counts.imported).field("skipped", counts.skipped).end_object();
}

StorageResult<void> export_query_json(Db& db, std::string_view sql, bridge::JsonWriter& out) {
  PELORN_TRY_ASSIGN(auto stmt, db.prepare(sql));
  sqlite3_stmt* s = stmt.handle();

  // Members in ascending byte order of their names; of two columns with one name the later wins.
  const int count = sqlite3_column_count(s);
  std::vector<std::pair<std::string, int>> columns;
  for (int i = 0; i < count; ++i) {
    const char* name = sqlite3_column_name(s, i);
    columns.emplace_back(name ? name : "", i);
  }
  std::stable_sort(columns.begin(), columns.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<std::string, int>> members;
  for (auto& column : columns) {
    if (!members.empty() && members.back().first == column.first)
      members.back() = std::move(column);
    else
      members.push_back(std::move(column));
  }

  out.begin_array();
  for (auto has_row = stmt.step(); has_row && *has_row; has_row = stmt.step()) {
    out.begin_object();
    for (const auto& [name, index] : members) {
      out.key(name);
      write_column(out, s, index);
    }
    out.end_object();
  }
  out.end_array();
  return {};
}

StorageResult<std::string> export_payload_json(Db& db) {
  bridge::JsonWriter out;
  out.begin_object();
  out.key("servers");
  PELORN_TRY(export_query_json(db, "SELECT * FROM servers", out));
  out.key("groups");
  PELORN_TRY(export_query_json(db, "SELECT * FROM groups", out));
  out.key("portForwards");
  PELORN_TRY(export_query_json(db, "SELECT * FROM port_forwards", out));
  out.key("settings");
  PELORN_TRY(export_query_json(db, "SELECT * FROM settings", out));
  out.end_object();
  return std::move(out).str();
}

Result<void> write_config_file(const std::filesystem::path& path, ByteView bytes) {
  // Owner-only: the contents are sealed, but who has backups is nobody else's business.
  return util::replace_file(path, bytes, 0600, util::LinkAtName::Follow);
}

}  // namespace pelorn::storage
