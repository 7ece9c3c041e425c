/*
 * Brings a SQLite database up to the newest layout by walking a fixed, ordered table of steps.
 * run_migrations first makes sure the bookkeeping table exists, reads the highest recorded version
 * once, then hands every newer step to apply. Each step runs its script, adds its columns through
 * ensure_column and writes its own record inside one transaction, so the recorded version moves
 * together with the schema. A later start therefore resumes after the last step that was
 * committed.
 */
#include "storage/migrations.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "util/time.hpp"

namespace pelorn::storage {

namespace {

constexpr std::string_view kCreateMigrationsTable = R"(
CREATE TABLE IF NOT EXISTS _migrations (
    version INTEGER PRIMARY KEY,
    description TEXT NOT NULL,
    applied_at TEXT NOT NULL
);
)";

// Plain CREATE TABLE on purpose: a file whose tables exist while _migrations records nothing is
// not a database this program wrote, and it must fail loudly instead of being half-adopted.
constexpr std::string_view kSchemaV1 = R"(
CREATE TABLE groups (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    color TEXT DEFAULT '#6366f1',
    icon TEXT DEFAULT 'folder',
    parent_id TEXT,
    sort_order INTEGER DEFAULT 0,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    FOREIGN KEY (parent_id) REFERENCES groups(id) ON DELETE SET NULL
);

CREATE TABLE servers (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    host TEXT NOT NULL,
    port INTEGER DEFAULT 22,
    username TEXT NOT NULL,
    auth_type TEXT NOT NULL,
    password_enc BLOB,
    password_keychain_id TEXT,
    key_path TEXT,
    passphrase_enc BLOB,
    passphrase_keychain_id TEXT,
    group_id TEXT,
    sort_order INTEGER DEFAULT 0,
    proxy_id TEXT,
    startup_cmd TEXT,
    encoding TEXT DEFAULT 'UTF-8',
    tags TEXT,
    last_connected TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    FOREIGN KEY (group_id) REFERENCES groups(id) ON DELETE SET NULL
);

CREATE TABLE ssh_keys (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    key_type TEXT NOT NULL,
    bits INTEGER,
    file_path TEXT NOT NULL,
    public_key TEXT,
    has_passphrase INTEGER DEFAULT 0,
    passphrase_enc BLOB,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

CREATE TABLE port_forwards (
    id TEXT PRIMARY KEY,
    server_id TEXT NOT NULL,
    forward_type TEXT NOT NULL,
    local_host TEXT DEFAULT '127.0.0.1',
    local_port INTEGER NOT NULL,
    remote_host TEXT,
    remote_port INTEGER,
    auto_start INTEGER DEFAULT 0,
    enabled INTEGER DEFAULT 1,
    created_at TEXT NOT NULL,
    FOREIGN KEY (server_id) REFERENCES servers(id) ON DELETE CASCADE
);

CREATE TABLE ai_providers (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    provider_type TEXT NOT NULL,
    api_key_enc BLOB,
    api_key_keychain_id TEXT,
    api_base_url TEXT,
    model TEXT NOT NULL,
    max_tokens INTEGER NOT NULL DEFAULT 4096,
    temperature REAL NOT NULL DEFAULT 0.7,
    is_default INTEGER DEFAULT 0,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

CREATE TABLE settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

CREATE TABLE known_hosts (
    host TEXT NOT NULL,
    port INTEGER NOT NULL,
    key_type TEXT NOT NULL,
    fingerprint TEXT NOT NULL,
    first_seen TEXT NOT NULL,
    last_seen TEXT NOT NULL,
    PRIMARY KEY (host, port, key_type)
);

CREATE INDEX idx_servers_group ON servers(group_id);
CREATE INDEX idx_servers_name ON servers(name);
CREATE INDEX idx_port_forwards_server ON port_forwards(server_id);
CREATE INDEX idx_ai_providers_default ON ai_providers(is_default);
)";

// Databases created by earlier first schemas lack these; new ones already have them.
constexpr std::array<ColumnAddition, 2> kV2Columns{{
    {"ai_providers", "max_tokens", "INTEGER NOT NULL DEFAULT 4096"},
    {"ai_providers", "temperature", "REAL NOT NULL DEFAULT 0.7"},
}};
// All three are nullable TEXT, so rows already in the table simply read NULL for them. In a new
// database kSchemaV1 has created them and ensure_column leaves the tables alone.
constexpr std::array<ColumnAddition, 3> kV3Columns{{
    {"servers", "password_keychain_id", "TEXT"},
    {"servers", "passphrase_keychain_id", "TEXT"},
    {"ai_providers", "api_key_keychain_id", "TEXT"},
}};
// Unlike the columns of versions 2 and 3, this one is not in kSchemaV1, so new databases also gain
// it here.
constexpr std::array<ColumnAddition, 1> kV5Columns{{
    {"ai_providers", "local_model_id", "TEXT"},
}};

// Keys of secrets whose rows are gone while the credential store could not yet remove them
// (storage/secret_removals.hpp).
constexpr std::string_view kV6SecretRemovals = R"(
CREATE TABLE secret_removals (
    key TEXT PRIMARY KEY
);
)";

// Versions must ascend, and a new step needs a number above the last: one at or below a database's
// recorded version is skipped there. Version 4 has neither script nor columns, so applying it only
// writes its record.
const std::array<Migration, 6> kMigrations{{
    {1, "initial schema", kSchemaV1, {}},
    {2, "ai provider max_tokens and temperature", "", kV2Columns},
    {3, "keychain credential storage", "", kV3Columns},
    {4, "keychain verification tracking", "", {}},
    {5, "local model integration", "", kV5Columns},
    {6, "secret removals awaiting the credential store", kV6SecretRemovals, {}},
}};

// The emptiness test is needed because all_of is true for an empty range. Quotes, spaces and
// semicolons are refused, which keeps a name from ending the SQL around it.
bool is_identifier(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

std::int32_t current_version(Db& db) {
  // MAX over an empty table is NULL; COALESCE turns that into 0, below every version in the list,
  // so a new database starts at version 1.
  auto version = db.query_one("SELECT COALESCE(MAX(version), 0) FROM _migrations", {},
                              [](const Row& row) { return static_cast<std::int32_t>(row.int64(0)); });
  return version ? *version : 0;
}

StorageResult<void> apply(Db& db, const Migration& migration) {
  // One migration stands or falls as a whole, so a failure never leaves a half-built schema that
  // the next start would trip over.
  PELORN_TRY_ASSIGN(auto tx, db.begin_immediate());
  if (!migration.script.empty()) PELORN_TRY(db.exec_batch(migration.script));
  for (const auto& add : migration.columns) ensure_column(db, add.table, add.column, add.definition);
  // version is the primary key of _migrations, so recording the same version twice fails here and
  // the step is not committed.
  PELORN_TRY(db.execute("INSERT INTO _migrations (version, description, applied_at) VALUES (?1, ?2, ?3)",
                        {migration.version, migration.description, util::now_text()}));
  return tx.commit();
}

}  // namespace

const std::span<const Migration> MIGRATIONS{kMigrations};
const std::string_view kInitialSchema{kSchemaV1};

// Does nothing when the column is already there, so a step can be applied whichever first schema
// built the table. `definition` contains spaces and punctuation and cannot pass the identifier
// check, so it must come from program constants.
void ensure_column(Db& db, std::string_view table, std::string_view column, std::string_view definition) {
  // The names are written into the SQL text (pragma arguments and ALTER TABLE cannot be bound),
  // so anything but a plain identifier is refused outright.
  if (!is_identifier(table) || !is_identifier(column)) return;
  auto count = db.query_one(fmt::format("SELECT COUNT(*) FROM pragma_table_info('{}') WHERE name='{}'", table, column),
                            {}, [](const Row& row) { return row.int64(0); });
  // A missing table also counts 0, and the ALTER TABLE then fails without changing anything.
  if (count && *count > 0) return;
  (void)db.exec_batch(fmt::format("ALTER TABLE {} ADD COLUMN {} {};", table, column, definition));
}

StorageResult<void> run_migrations(Db& db) {
  // Must precede current_version, which reads this table. On later starts IF NOT EXISTS makes it a
  // no-op.
  PELORN_TRY(db.exec_batch(kCreateMigrationsTable));
  const std::int32_t current = current_version(db);
  for (const auto& migration : MIGRATIONS) {
    // With 3 recorded, versions 1 to 3 are skipped and 4, 5 and 6 run. If 5 fails, 4 stays
    // committed and the next start begins at 5.
    if (migration.version <= current) continue;
    PELORN_TRY(apply(db, migration));
  }
  return {};
}

}  // namespace pelorn::storage
