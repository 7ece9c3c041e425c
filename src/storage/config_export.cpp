#include "storage/config_export.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <span>
#include <tuple>
#include <string>
#include <utility>
#include <vector>

#include "storage/payload_walk.hpp"
#include "util/files.hpp"
#include "util/gzip.hpp"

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

StorageResult<void> export_query_json(Db& db, std::string_view sql, bridge::JsonWriter& out,
                                      const std::function<bool()>& after_row) {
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
    if (after_row && !after_row()) return {};
  }
  out.end_array();
  return {};
}

Result<void> export_payload(Db& db, const PayloadSink& sink) {
  // Handed on a piece at a time; a row longer than a piece goes whole (a few MiB at most).
  constexpr std::size_t kPiece = std::size_t{64} << 10;
  bridge::JsonWriter out;
  std::optional<std::string> sink_failed;
  const auto hand_on = [&] {
    if (out.str().empty()) return true;
    auto taken = sink(out.str());
    out.clear_text();
    if (!taken) sink_failed = std::move(taken).error();
    return taken.ok();
  };
  const auto after_row = [&] { return out.str().size() < kPiece || hand_on(); };
  out.begin_object();
  for (const auto& [member, table] : {std::pair{"servers", "servers"}, std::pair{"groups", "groups"},
                                      std::pair{"portForwards", "port_forwards"}, std::pair{"settings", "settings"}}) {
    out.key(member);
    auto rows = export_query_json(db, fmt::format("SELECT * FROM {}", table), out, after_row);
    if (!rows) return fail(rows.error().text());
    if (sink_failed) return fail(std::move(*sink_failed));
  }
  out.end_object();
  if (!hand_on()) return fail(std::move(*sink_failed));
  return {};
}

Result<std::string> export_payload_json(Db& db) {
  std::string text;
  PELORN_TRY(export_payload(db, [&text](std::string_view piece) -> Result<void> {
    text += piece;
    return {};
  }));
  return text;
}

namespace {

// The first row of `table` with a text among `columns` longer than an import reads: its name, and
// that text's column. A value of another kind exports as a number or null, which no bound concerns.
StorageResult<std::optional<std::pair<std::string, std::string>>> overlong_row(
    Db& db, std::string_view table, std::span<const std::string_view> columns) {
  std::string which;
  for (const auto column : columns)
    fmt::format_to(std::back_inserter(which),
                   " WHEN typeof({0}) = 'text' AND length(CAST({0} AS BLOB)) > ?1 THEN '{0}'", column);
  const std::string sql = fmt::format(
      "SELECT row_name, what FROM (SELECT CAST(name AS TEXT) AS row_name, CASE{} END AS what FROM {}) "
      "WHERE what IS NOT NULL "
      "LIMIT 1",
      which, table);
  return db.query_optional(sql, {static_cast<std::int64_t>(kMaxElementTextBytes)}, [](const Row& r) {
    return std::pair{r.optional_text(0).value_or(""), r.text(1)};
  });
}

}  // namespace

Result<void> write_config_file(const std::filesystem::path& path, ByteView bytes) {
  PELORN_TRY_ASSIGN(const std::filesystem::path target, config_file_target(path));
  return write_config_file(target, [bytes](util::PendingFile& file) { return file.write(bytes); });
}

Result<std::filesystem::path> config_file_target(const std::filesystem::path& path) {
  return util::replacement_target(path, util::LinkAtName::Follow);
}

Result<void> write_config_file(const std::filesystem::path& target,
                               const std::function<Result<void>(util::PendingFile&)>& fill) {
  // Owner-only: the contents are sealed, but who has backups is nobody else's business.
  return util::replace_file_with(target, 0600, fill);
}

// The third bound of an import, the file's size, needs no look of its own: zlib bounds a deflated
// stream by its input and some 0.03% besides (deflateBound), and the header and seal add 50 bytes,
// so a payload within the inflated bound makes a file well within it.
static_assert(util::kMaxGunzipBytes + util::kMaxGunzipBytes / 1024 + 4096 < kMaxConfigFileBytes);

Result<std::optional<std::string>> export_refusal(Db& db) {
  using Refusal = std::optional<std::string>;
  auto rows = db.query_one("SELECT (SELECT COUNT(*) FROM servers) + (SELECT COUNT(*) FROM groups)", {},
                           [](const Row& r) { return r.int64(0); });
  if (!rows) return fail(rows.error().text());
  if (*rows > static_cast<std::int64_t>(kMaxImportElements))
    return Refusal(fmt::format("the catalogue holds {} groups and servers, and a backup holds at most {}", *rows,
                               kMaxImportElements));

  // Saves keep to the bound; rows stored before they did may not.
  for (const auto& [kind, table, columns] :
       {std::tuple{"server", "servers", std::span<const std::string_view>(kImportedServerFields)},
        std::tuple{"group", "groups", std::span<const std::string_view>(kImportedGroupFields)}}) {
    auto overlong = overlong_row(db, table, columns);
    if (!overlong) return fail(overlong.error().text());
    if (*overlong)
      return Refusal(fmt::format("the {} {} has a {} longer than {} bytes, more than a backup carries back", kind,
                                 shown_text((*overlong)->first), (*overlong)->second, kMaxElementTextBytes));
  }

  std::uint64_t bytes = 0;
  bool too_long = false;
  auto measured = export_payload(db, [&](std::string_view piece) -> Result<void> {
    bytes += piece.size();
    if (bytes <= util::kMaxGunzipBytes) return {};
    too_long = true;
    return fail(std::string());
  });
  if (too_long)
    return Refusal(fmt::format(
        "the catalogue takes more than {} bytes written out, and a backup holds at most that much",
        util::kMaxGunzipBytes));
  if (!measured) return fail(std::move(measured).error());
  return Refusal();
}

}  // namespace pelorn::storage
