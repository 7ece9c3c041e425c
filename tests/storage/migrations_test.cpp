/*
 * Checks that run_migrations brings a database to the current schema from several starting points:
 * empty, at version 1, partly upgraded, and holding tables with no version records. The tests
 * build the starting state by hand, run the migrations and read the result back through SQLite's
 * own catalogue and the _migrations table. For an upgrade the order matters: first the old tables,
 * then the version rows that claim them, then the run. Other tests cover the foreign key actions
 * of the finished schema and ensure_column on its own.
 */
#include "storage/migrations.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "support/test_db.hpp"

namespace pelorn::storage {
namespace {

using test::TestDatabase;
using Strings = std::vector<std::string>;

// Ordering by cid gives the columns in table order, which lets the tests tell a column made with
// the table from one appended later. A table that does not exist gives an empty list, not an
// error.
Strings columns_of(Db& db, const std::string& table) {
  // The table name is a constant of this test; pragma arguments cannot be bound.
  return db.query_all("SELECT name FROM pragma_table_info('" + table + "') ORDER BY cid", {},
                      [](const Row& r) { return r.text(0); })
      .value();
}

// The filter drops SQLite's internal objects, such as the automatic indexes behind TEXT primary
// keys, so only names from the schema scripts remain. Sorting is by byte value, which puts
// "_migrations" ahead of the lower-case names.
Strings names_of(Db& db, const char* type) {
  return db.query_all("SELECT name FROM sqlite_master WHERE type = ?1 AND name NOT LIKE 'sqlite_%' ORDER BY name",
                      {type}, [](const Row& r) { return r.text(0); })
      .value();
}

std::vector<std::pair<std::int64_t, std::string>> recorded(Db& db) {
  return db.query_all("SELECT version, description FROM _migrations ORDER BY version", {},
                      [](const Row& r) { return std::make_pair(r.int64(0), r.text(1)); })
      .value();
}

// Automatic indexes have a NULL sql column, and joining NULL with || would make the whole entry
// NULL; COALESCE keeps their type and name in the snapshot. Rows of data are not part of it.
std::string schema_snapshot(Db& db) {
  const auto entries = db.query_all("SELECT type || name || COALESCE(sql, '') FROM sqlite_master ORDER BY name", {},
                                    [](const Row& r) { return r.text(0); })
                           .value();
  std::string all;
  for (const auto& sql : entries) all += sql + "\n";
  return all;
}

// Serves both as the expected content of _migrations and as the source for record_versions. Keep
// it in ascending order, since recorded() sorts by version and the two are compared element by
// element.
const std::vector<std::pair<std::int64_t, std::string>> kAllVersions = {
    {1, "initial schema"},
    {2, "ai provider max_tokens and temperature"},
    {3, "keychain credential storage"},
    {4, "keychain verification tracking"},
    {5, "local model integration"},
    {6, "secret removals awaiting the credential store"},
};

// The first schema as earlier versions wrote it: `servers` and `ai_providers` without the columns
// that versions 2 and 3 add.
constexpr const char* kEarlierSchema = R"(
CREATE TABLE _migrations (version INTEGER PRIMARY KEY, description TEXT NOT NULL, applied_at TEXT NOT NULL);
CREATE TABLE groups (id TEXT PRIMARY KEY, name TEXT NOT NULL, color TEXT DEFAULT '#6366f1',
  icon TEXT DEFAULT 'folder', parent_id TEXT, sort_order INTEGER DEFAULT 0, created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL, FOREIGN KEY (parent_id) REFERENCES groups(id) ON DELETE SET NULL);
CREATE TABLE servers (id TEXT PRIMARY KEY, name TEXT NOT NULL, host TEXT NOT NULL, port INTEGER DEFAULT 22,
  username TEXT NOT NULL, auth_type TEXT NOT NULL, password_enc BLOB, key_path TEXT, passphrase_enc BLOB,
  group_id TEXT, sort_order INTEGER DEFAULT 0, proxy_id TEXT, startup_cmd TEXT, encoding TEXT DEFAULT 'UTF-8',
  tags TEXT, last_connected TEXT, created_at TEXT NOT NULL, updated_at TEXT NOT NULL,
  FOREIGN KEY (group_id) REFERENCES groups(id) ON DELETE SET NULL);
CREATE TABLE ssh_keys (id TEXT PRIMARY KEY, name TEXT NOT NULL, key_type TEXT NOT NULL, bits INTEGER,
  file_path TEXT NOT NULL, public_key TEXT, has_passphrase INTEGER DEFAULT 0, passphrase_enc BLOB,
  created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
CREATE TABLE port_forwards (id TEXT PRIMARY KEY, server_id TEXT NOT NULL, forward_type TEXT NOT NULL,
  local_host TEXT DEFAULT '127.0.0.1', local_port INTEGER NOT NULL, remote_host TEXT, remote_port INTEGER,
  auto_start INTEGER DEFAULT 0, enabled INTEGER DEFAULT 1, created_at TEXT NOT NULL,
  FOREIGN KEY (server_id) REFERENCES servers(id) ON DELETE CASCADE);
CREATE TABLE ai_providers (id TEXT PRIMARY KEY, name TEXT NOT NULL, provider_type TEXT NOT NULL,
  api_key_enc BLOB, api_base_url TEXT, model TEXT NOT NULL, is_default INTEGER DEFAULT 0,
  created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL, updated_at TEXT NOT NULL);
CREATE TABLE known_hosts (host TEXT NOT NULL, port INTEGER NOT NULL, key_type TEXT NOT NULL,
  fingerprint TEXT NOT NULL, first_seen TEXT NOT NULL, last_seen TEXT NOT NULL, PRIMARY KEY (host, port, key_type));
CREATE INDEX idx_servers_group ON servers(group_id);
CREATE INDEX idx_servers_name ON servers(name);
CREATE INDEX idx_port_forwards_server ON port_forwards(server_id);
CREATE INDEX idx_ai_providers_default ON ai_providers(is_default);
)";

// Writes only the version rows up to and including up_to; the caller must already have given the
// tables the matching shape. The fixed applied_at doubles as a marker by which a later test
// recognises rows that were left alone. A failed ASSERT here leaves this helper only, not the
// calling test.
void record_versions(Db& db, int up_to) {
  for (const auto& [version, description] : kAllVersions) {
    if (version > up_to) continue;
    ASSERT_TRUE(db.execute("INSERT INTO _migrations (version, description, applied_at) VALUES (?1, ?2, ?3)",
                           {version, description, "2024-05-01 8:00:00.0 +00:00:00"}));
  }
}

TEST(Migrations, FreshDatabaseGetsTheWholeSchema) {
  TestDatabase t(TestDatabase::Schema::Empty);
  Db& db = t.db();
  ASSERT_TRUE(run_migrations(db));

  EXPECT_EQ(recorded(db), kAllVersions);
  // The hour may have one digit and the fraction one to seven, while the offset must be zero:
  // "2024-05-01 8:00:00.0 +00:00:00" matches. regex_match needs the whole text to fit, so trailing
  // characters fail too.
  static const std::regex kStoredTime(R"(\d{4}-\d{2}-\d{2} \d{1,2}:\d{2}:\d{2}\.\d{1,7} \+00:00:00)");
  const auto applied_times =
      db.query_all("SELECT applied_at FROM _migrations", {}, [](const Row& r) { return r.text(0); }).value();
  for (const auto& applied : applied_times)
    EXPECT_TRUE(std::regex_match(applied, kStoredTime)) << applied;

  EXPECT_EQ(names_of(db, "table"), (Strings{"_migrations", "ai_providers", "groups", "known_hosts", "port_forwards",
                                            "secret_removals", "servers", "settings", "ssh_keys"}));
  EXPECT_EQ(names_of(db, "index"), (Strings{"idx_ai_providers_default", "idx_port_forwards_server",
                                            "idx_servers_group", "idx_servers_name"}));
  // In a fresh database the keychain columns sit beside the columns they replace, whereas an
  // upgraded one has them at the end. Column positions therefore depend on the history of the
  // file, and queries should name their columns.
  EXPECT_EQ(columns_of(db, "servers"),
            (Strings{"id", "name", "host", "port", "username", "auth_type", "password_enc", "password_keychain_id",
                     "key_path", "passphrase_enc", "passphrase_keychain_id", "group_id", "sort_order", "proxy_id",
                     "startup_cmd", "encoding", "tags", "last_connected", "created_at", "updated_at"}));
  EXPECT_EQ(columns_of(db, "ai_providers"),
            (Strings{"id", "name", "provider_type", "api_key_enc", "api_key_keychain_id", "api_base_url", "model",
                     "max_tokens", "temperature", "is_default", "created_at", "updated_at", "local_model_id"}));
  EXPECT_EQ(columns_of(db, "known_hosts"),
            (Strings{"host", "port", "key_type", "fingerprint", "first_seen", "last_seen"}));

  // A later start finds everything applied and changes nothing.
  const auto before = schema_snapshot(db);
  ASSERT_TRUE(run_migrations(db));
  EXPECT_EQ(schema_snapshot(db), before);
  EXPECT_EQ(recorded(db).size(), kAllVersions.size());
}

TEST(Migrations, SchemaActionsFollowDeletes) {
  // The default fixture must come with the schema in place, because the inserts below run without
  // a call to run_migrations.
  TestDatabase t;
  Db& db = t.db();
  const char* now = "2025-01-07 9:05:03.0 +00:00:00";
  ASSERT_TRUE(db.execute("INSERT INTO groups (id, name, created_at, updated_at) VALUES ('g', 'Group', ?1, ?1)", {now}));
  ASSERT_TRUE(db.execute("INSERT INTO servers (id, name, host, username, auth_type, group_id, created_at, updated_at)"
                         " VALUES ('s', 'Server', 'example.org', 'me', 'password', 'g', ?1, ?1)",
                         {now}));
  ASSERT_TRUE(db.execute("INSERT INTO port_forwards (id, server_id, forward_type, local_port, created_at)"
                         " VALUES ('f', 's', 'local', 8080, ?1)",
                         {now}));

  // The group goes first, while a server still refers to it, so that the SET NULL action can be
  // seen before the server itself is deleted. SQLite applies these actions only on a connection
  // with foreign keys enabled, so this depends on how the database was opened as well as on the
  // schema.
  ASSERT_TRUE(db.execute("DELETE FROM groups WHERE id = 'g'"));
  auto group_id = db.query_one("SELECT group_id FROM servers WHERE id = 's'", {},
                               [](const Row& r) { return r.optional_text(0); });
  // Having a row at all shows that the server outlived its group; only then does an empty group_id
  // mean that the reference was cleared.
  ASSERT_TRUE(group_id);
  EXPECT_EQ(*group_id, std::nullopt);

  ASSERT_TRUE(db.execute("DELETE FROM servers WHERE id = 's'"));
  // The forward was never deleted directly, so a count of 0 comes from the cascade on server_id.
  EXPECT_EQ(db.query_one("SELECT COUNT(*) FROM port_forwards", {}, [](const Row& r) { return r.int64(0); }).value(), 0);
}

TEST(Migrations, EarlierFirstSchemaGetsTheLaterColumnsAppended) {
  TestDatabase t(TestDatabase::Schema::Empty);
  Db& db = t.db();
  ASSERT_TRUE(db.exec_batch(kEarlierSchema));
  record_versions(db, 1);
  // This row exists before the upgrade so that the test can see what the added columns hold for
  // old data.
  ASSERT_TRUE(db.execute("INSERT INTO ai_providers (id, name, provider_type, model, created_at, updated_at)"
                         " VALUES ('p', 'Provider', 'openai', 'gpt', 'then', 'then')"));

  ASSERT_TRUE(run_migrations(db));

  EXPECT_EQ(recorded(db), kAllVersions);
  const auto servers = columns_of(db, "servers");
  EXPECT_EQ(Strings(servers.end() - 2, servers.end()), (Strings{"password_keychain_id", "passphrase_keychain_id"}));
  const auto providers = columns_of(db, "ai_providers");
  // The order follows the versions: two columns from version 2, one from version 3, and
  // local_model_id last from version 5.
  EXPECT_EQ(Strings(providers.end() - 4, providers.end()),
            (Strings{"max_tokens", "temperature", "api_key_keychain_id", "local_model_id"}));

  auto limits = db.query_one("SELECT max_tokens, temperature FROM ai_providers WHERE id = 'p'", {},
                             [](const Row& r) { return std::make_pair(r.int64(0), r.real(1)); });
  ASSERT_TRUE(limits) << limits.error().text();
  // ADD COLUMN gives existing rows the declared default, so the provider saved without limits now
  // reads 4096 and 0.7.
  EXPECT_EQ(limits->first, 4096);
  EXPECT_DOUBLE_EQ(limits->second, 0.7);
}

TEST(Migrations, OnlyNewerVersionsApply) {
  struct Case {
    const char* label;
    const char* extra_setup;  // run on the earlier schema before recording versions
    int recorded_up_to;
  };
  // The first case has all columns of versions 2 and 3 and records them. The second stops halfway
  // through version 3: one of its three columns exists but the version is not recorded, so the run
  // must accept that column and still add the other two.
  const Case cases[] = {
      {"at version 3", "ALTER TABLE ai_providers ADD COLUMN max_tokens INTEGER NOT NULL DEFAULT 4096;"
                       "ALTER TABLE ai_providers ADD COLUMN temperature REAL NOT NULL DEFAULT 0.7;"
                       "ALTER TABLE servers ADD COLUMN password_keychain_id TEXT;"
                       "ALTER TABLE servers ADD COLUMN passphrase_keychain_id TEXT;"
                       "ALTER TABLE ai_providers ADD COLUMN api_key_keychain_id TEXT;",
       3},
      {"servers has password_keychain_id, version 3 not recorded",
       "ALTER TABLE ai_providers ADD COLUMN max_tokens INTEGER NOT NULL DEFAULT 4096;"
       "ALTER TABLE ai_providers ADD COLUMN temperature REAL NOT NULL DEFAULT 0.7;"
       "ALTER TABLE servers ADD COLUMN password_keychain_id TEXT;",
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TestDatabase t(TestDatabase::Schema::Empty);
    Db& db = t.db();
    ASSERT_TRUE(db.exec_batch(kEarlierSchema));
    ASSERT_TRUE(db.exec_batch(c.extra_setup));
    record_versions(db, c.recorded_up_to);
    // Read before the run, so its size is the number of rows carrying the marker time: 3 in the
    // first case, 2 in the second.
    const auto earlier_times = db.query_all("SELECT applied_at FROM _migrations", {}, [](const Row& r) { return r.text(0); }).value();

    ASSERT_TRUE(run_migrations(db));

    EXPECT_EQ(recorded(db), kAllVersions);
    // Versions already recorded are left as they were.
    auto kept = db.query_one("SELECT COUNT(*) FROM _migrations WHERE applied_at = '2024-05-01 8:00:00.0 +00:00:00'",
                             {}, [](const Row& r) { return r.int64(0); });
    EXPECT_EQ(kept.value(), static_cast<std::int64_t>(earlier_times.size()));
    EXPECT_EQ(columns_of(db, "servers").back(), "passphrase_keychain_id");
    const auto providers = columns_of(db, "ai_providers");
    EXPECT_EQ(Strings(providers.end() - 2, providers.end()), (Strings{"api_key_keychain_id", "local_model_id"}));
    // Version 2 is recorded in both cases; running it again would meet a max_tokens column that is
    // already there.
    EXPECT_EQ(std::count(providers.begin(), providers.end(), "max_tokens"), 1);
  }
}

TEST(Migrations, ExistingTablesWithoutRecordsRefuseToStart) {
  struct Case {
    const char* label;
    const char* existing;
    const char* expect;
  };
  // The two tables collide at different points of the first script. With known_hosts, other tables
  // have already been created when the error comes, so that case shows whether they are undone.
  const Case cases[] = {
      {"groups exists", "CREATE TABLE groups (id TEXT)", "SQLite error: table groups already exists"},
      {"a later table exists", "CREATE TABLE known_hosts (host TEXT)", "SQLite error: table known_hosts already exists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TestDatabase t(TestDatabase::Schema::Empty);
    Db& db = t.db();
    ASSERT_TRUE(db.exec_batch(c.existing));

    auto result = run_migrations(db);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), c.expect);
    // Nothing is recorded, and the tables the script made before it failed are gone again, so the
    // file is left as it was found.
    EXPECT_TRUE(recorded(db).empty());
    // The two are the table made by the test and _migrations, which therefore outlasts the failed
    // script; recorded() above needs it to exist.
    EXPECT_EQ(names_of(db, "table").size(), 2u);
  }
}

TEST(Migrations, EnsureColumnAddsOnlyWhatIsMissingAndNeverFails) {
  TestDatabase t(TestDatabase::Schema::Empty);
  Db& db = t.db();
  ASSERT_TRUE(db.exec_batch("CREATE TABLE t (a TEXT); INSERT INTO t (a) VALUES ('x')"));

  // Column a exists with another type and must stay as it is. The first call for b adds it, and
  // the second finds it present and must not change its type.
  ensure_column(db, "t", "a", "INTEGER");
  ensure_column(db, "t", "b", "INTEGER NOT NULL DEFAULT 7");
  ensure_column(db, "t", "b", "TEXT");
  ensure_column(db, "missing_table", "c", "TEXT");
  ensure_column(db, "t", "bad name", "TEXT");

  // Unquoted, "bad name" would be read by SQLite as a column "bad" with "name" as part of its
  // type, so the exact list also rules out a stray "bad".
  EXPECT_EQ(columns_of(db, "t"), (Strings{"a", "b"}));
  // The row was inserted before b existed, so 7 can only come from the default in the first
  // definition of b.
  EXPECT_EQ(db.query_one("SELECT b FROM t", {}, [](const Row& r) { return r.int64(0); }).value(), 7);
  EXPECT_TRUE(names_of(db, "table") == Strings{"t"});
}

}  // namespace
}  // namespace pelorn::storage
