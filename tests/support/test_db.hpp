#pragma once
// Databases and application states for tests, each in its own temporary folder.
//
//   TestDatabase t;                       // migrated to the current schema
//   t.db().execute("INSERT INTO settings …", {…});
//
//   TestAppState s;                       // what init_app_state builds, in a temporary data folder
//   auto lock = s.state().lock_db();
#include <filesystem>
#include <memory>

#include "state/app_state.hpp"
#include "storage/db.hpp"
#include "support/temp_dir.hpp"

namespace pelorn::test {

class TestDatabase {
 public:
  enum class Schema { Current, Empty };
  explicit TestDatabase(Schema schema = Schema::Current);

  storage::Db& db() { return db_; }
  const std::filesystem::path& file() const { return file_; }

 private:
  TempDir dir_;
  std::filesystem::path file_;
  storage::Db db_;
};

class TestAppState {
 public:
  TestAppState();

  state::AppState& state() { return *state_; }
  const std::filesystem::path& data_dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::unique_ptr<state::AppState> state_;
};

}  // namespace pelorn::test
