#include "support/test_db.hpp"

#include <stdexcept>

#include "storage/migrations.hpp"

namespace pelorn::test {

namespace {

storage::Db open_or_throw(const std::filesystem::path& file, TestDatabase::Schema schema) {
  auto db = storage::Db::open(file);
  if (!db) throw std::runtime_error("test database: " + db.error().text());
  if (schema == TestDatabase::Schema::Current) {
    if (auto migrated = storage::run_migrations(*db); !migrated)
      throw std::runtime_error("test database: " + migrated.error().text());
  }
  return std::move(db).value();
}

}  // namespace

TestDatabase::TestDatabase(Schema schema) : file_(dir_ / "pelorn.db"), db_(open_or_throw(file_, schema)) {}

TestAppState::TestAppState() {
  auto state = state::init_app_state(dir_.path());
  if (!state) throw std::runtime_error("test state: " + state.error().text());
  state_ = std::move(state).value();
}

}  // namespace pelorn::test
