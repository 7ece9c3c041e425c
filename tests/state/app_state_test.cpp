/*
 * Starts the application state on temporary folders and checks what is left on disk and in memory:
 * the folder, the database with its settings and migrations, the file modes, and the key and flag
 * held for the session. A test that starts twice on one folder closes the first state before the
 * second opens, so what it then reads came from disk. Two tests change something the whole process
 * shares, the umask and an environment variable, and put the old value back.
 */
#include "state/app_state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "support/temp_dir.hpp"
#include "support/test_db.hpp"

namespace pelorn::state {
namespace {

using storage::Row;

// The lock lasts for this one call, so a test can ask several times in a row without holding it in
// between. A failed query has no value to return, so `.value()` ends the test there.
std::string pragma_text(AppState& state, const char* pragma) {
  auto lock = state.lock_db();
  return lock.db().query_one(pragma, {}, [](const Row& r) { return r.text(0); }).value();
}

std::int64_t pragma_int(AppState& state, const char* pragma) {
  auto lock = state.lock_db();
  return lock.db().query_one(pragma, {}, [](const Row& r) { return r.int64(0); }).value();
}

TEST(AppState, FirstStartCreatesTheFolderAndDatabase) {
  test::TempDir root;
  const auto data_dir = root / "nested" / "pelorn";
  auto state = init_app_state(data_dir);
  ASSERT_TRUE(state) << state.error().text();

  // Both `nested` and `pelorn` were missing, so the start has to make parents too. WAL mode is
  // stored in the database file, but foreign_keys and busy_timeout belong to a connection, which
  // is why they are asked through the state's own.
  EXPECT_TRUE(std::filesystem::is_regular_file(data_dir / "pelorn.db"));
  EXPECT_EQ(pragma_text(**state, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(pragma_int(**state, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(pragma_int(**state, "PRAGMA busy_timeout"), 5000);
  EXPECT_EQ(pragma_int(**state, "SELECT MAX(version) FROM _migrations"), 6);
  EXPECT_EQ((*state)->master_key(), std::nullopt);
  EXPECT_EQ((*state)->keychain_verified(), std::nullopt);
}

// Uses lstat, so a symbolic link would show its own mode and not its target's. The mask drops the
// file type and keeps the permission and set-id bits; a missing file gives 0, which matches none
// of the expected modes.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat info{};
  return ::lstat(p.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// The database holds the master password's verifier: no other local user may read it.
TEST(AppState, TheFolderAndDatabaseAreTheOwnersAlone) {
  test::TempDir root;
  const auto fresh = root / "fresh" / "pelorn";
  const auto older = root / "older";
  {
    // With this umask a plain mkdir gives 0755 and a plain new file 0644, so the 0700 and 0600
    // below can come only from modes the start sets itself.
    const mode_t old_umask = ::umask(022);
    auto state = init_app_state(fresh);
    ASSERT_TRUE(state) << state.error().text();
    auto lock = (*state)->lock_db();
    // A committed write while the state is open makes sure the -wal and -shm files exist; SQLite
    // normally removes them when the last connection closes.
    ASSERT_TRUE(lock.db().execute("INSERT INTO settings (key, value, updated_at) VALUES ('k', 'v', 't')"));
    ::umask(old_umask);
    EXPECT_EQ(mode_of(fresh), 0700u);
    EXPECT_EQ(mode_of(root / "fresh"), 0755u) << "parents are made as usual";
    for (const char* name : {"pelorn.db", "pelorn.db-wal", "pelorn.db-shm"}) EXPECT_EQ(mode_of(fresh / name), 0600u) << name;
    // Copied while open, so that the write-ahead files are there too.
    std::filesystem::copy(fresh, older, std::filesystem::copy_options::recursive);
  }
  // An older start left everything readable to all: narrowed, and nothing else changed.
  std::ofstream(older / "notes.txt") << "mine";
  ASSERT_EQ(::chmod(older.c_str(), 0755), 0);
  for (const char* name : {"pelorn.db", "pelorn.db-wal", "pelorn.db-shm", "notes.txt"})
    ASSERT_EQ(::chmod((older / name).c_str(), 0644), 0);
  // One file also gets the group's write bit, so reaching 0600 takes more than removing read
  // permission.
  ASSERT_EQ(::chmod((older / "pelorn.db-shm").c_str(), 0664), 0);
  {
    auto state = init_app_state(older);
    ASSERT_TRUE(state) << state.error().text();
    // The row may still be only in the copied write-ahead log, so reading it shows that the log
    // survived the narrowing.
    EXPECT_EQ(pragma_text(**state, "SELECT value FROM settings WHERE key = 'k'"), "v");
    EXPECT_EQ(mode_of(older), 0700u);
    for (const char* name : {"pelorn.db", "pelorn.db-wal", "pelorn.db-shm"})
      EXPECT_EQ(mode_of(older / name), 0600u) << name;
    EXPECT_EQ(mode_of(older / "notes.txt"), 0644u);
  }
}

TEST(AppState, SecondStartReusesTheDatabase) {
  test::TempDir root;
  {
    auto first = init_app_state(root.path());
    ASSERT_TRUE(first) << first.error().text();
    auto lock = (*first)->lock_db();
    ASSERT_TRUE(lock.db().execute("INSERT INTO settings (key, value, updated_at) VALUES (?1, ?2, ?3)",
                                  {"theme", "dark", "2025-01-07 9:05:03.0 +00:00:00"}));
  }
  auto second = init_app_state(root.path());
  ASSERT_TRUE(second) << second.error().text();
  auto lock = (*second)->lock_db();
  EXPECT_EQ(lock.db().query_one("SELECT value FROM settings WHERE key = ?1", {"theme"},
                                [](const Row& r) { return r.text(0); }).value(),
            "dark");
  // Six rows, not twelve: the second start found the migrations recorded and ran none again. A new
  // migration changes this count and the version expected in the first-start test.
  EXPECT_EQ(lock.db().query_one("SELECT COUNT(*) FROM _migrations", {}, [](const Row& r) { return r.int64(0); }).value(), 6);
}

TEST(AppState, StartFailures) {
  test::TempDir root;
  std::ofstream(root / "a-file") << "not a folder";
  auto under_file = init_app_state(root / "a-file" / "pelorn");
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().kind, storage::StorageErrorKind::CreateDir);
  EXPECT_EQ(under_file.error().text(), "Failed to create data directory: Not a directory");

  // Tables that no migration recorded: the start is refused and the file is released.
  const auto foreign = root / "foreign";
  std::filesystem::create_directories(foreign);
  {
    // The inner block closes this connection before the start below opens the same file.
    auto db = storage::Db::open(foreign / "pelorn.db");
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec_batch("CREATE TABLE groups (id TEXT)"));
  }
  auto refused = init_app_state(foreign);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "SQLite error: table groups already exists");
}

TEST(AppState, DefaultDataFolderComesFromTheEnvironment) {
  test::TempDir root;
  const char* old = std::getenv("XDG_DATA_HOME");
  // Copied into a string because the pointer from getenv may no longer hold the old value once
  // setenv has run.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  setenv("XDG_DATA_HOME", root.path().c_str(), 1);
  auto state = init_app_state();
  // The variable is restored before the first assertion, since a failing ASSERT returns at once
  // and would leave later tests with a folder that is gone.
  if (saved)
    setenv("XDG_DATA_HOME", saved->c_str(), 1);
  else
    unsetenv("XDG_DATA_HOME");

  ASSERT_TRUE(state) << state.error().text();
  EXPECT_TRUE(std::filesystem::is_regular_file(root / "pelorn" / "pelorn.db"));
}

TEST(AppState, MasterKeyAndVerificationAreKeptUntilCleared) {
  test::TestAppState s;
  AppState& state = s.state();

  MasterKey key{};
  key.fill(0xab);
  state.set_master_key(key);
  EXPECT_EQ(state.master_key(), key);
  state.clear_master_key();
  EXPECT_EQ(state.master_key(), std::nullopt);

  // An optional holding false is not equal to an empty one, so this tells "checked and failed"
  // from the unset state seen after a first start.
  state.set_keychain_verified(false);
  EXPECT_EQ(state.keychain_verified(), false);
  state.set_keychain_verified(true);
  EXPECT_EQ(state.keychain_verified(), true);
}

}  // namespace
}  // namespace pelorn::state
