#include "support/test_db.hpp"

#include <stdexcept>

#include "storage/migrations.hpp"
#include "support/fake_credential_store.hpp"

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
  // Building a state probes the credential store: never let a test reach the desktop's real one.
  if (!installed_fake_keyring()) install_fake_credential_store();
  auto state = state::init_app_state(dir_.path());
  if (!state) throw std::runtime_error("test state: " + state.error().text());
  state_ = std::move(state).value();
}

}  // namespace pelorn::test
