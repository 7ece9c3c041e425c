// Arbitrary text as the payload of a configuration file that opened: the shape check, then the
// merge into a real (in-memory) database. Neither may crash, and the merge may only fail with a
// database error once the shape check has passed.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "storage/config_export.hpp"
#include "storage/db.hpp"
#include "storage/migrations.hpp"

namespace {

using namespace pelorn;

void check(bool condition) {
  if (!condition) __builtin_trap();
}

storage::Db& database() {
  static storage::Db db = [] {
    auto opened = storage::Db::open(":memory:");
    check(opened.ok());
    check(storage::run_migrations(*opened).ok());
    return std::move(opened).value();
  }();
  return db;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view json(reinterpret_cast<const char*>(data), size);
  auto shape = storage::check_export_payload(json);
  if (!shape) {
    check(!shape.error().empty());
    return 0;
  }
  storage::Db& db = database();
  for (std::string_view on_conflict : {"skip", "replace"}) {
    storage::ImportCounts counts;
    auto merged = storage::import_records(db, json, on_conflict, counts);
    check(merged.ok() || merged.error().text().starts_with("SQLite error: "));
  }
  check(db.exec_batch("DELETE FROM port_forwards; DELETE FROM servers; DELETE FROM groups").ok());
  return 0;
}
