#include "state/app_state.hpp"

#include <openssl/crypto.h>

#include <system_error>

#include "platform/folders.hpp"
#include "storage/migrations.hpp"
#include "storage/secret_migration.hpp"
#include "storage/secret_store.hpp"

namespace pelorn::state {

namespace {

constexpr const char* kDatabaseFile = "pelorn.db";

void wipe(std::optional<MasterKey>& key) {
  if (key) OPENSSL_cleanse(key->data(), key->size());
  key.reset();
}

}  // namespace

AppState::AppState(storage::Db db, plugin::PluginRegistry plugins) : db_(std::move(db)), plugins_(std::move(plugins)) {}

AppState::~AppState() { wipe(master_key_); }

std::optional<MasterKey> AppState::master_key() const {
  std::shared_lock lock(master_key_mutex_);
  return master_key_;
}

void AppState::set_master_key(const MasterKey& key) {
  std::unique_lock lock(master_key_mutex_);
  wipe(master_key_);
  master_key_ = key;
}

void AppState::clear_master_key() {
  std::unique_lock lock(master_key_mutex_);
  wipe(master_key_);
}

std::optional<bool> AppState::keychain_verified() const {
  std::shared_lock lock(keychain_verified_mutex_);
  return keychain_verified_;
}

void AppState::set_keychain_verified(bool verified) {
  std::unique_lock lock(keychain_verified_mutex_);
  keychain_verified_ = verified;
}

Result<std::unique_ptr<AppState>, storage::StorageError> init_app_state(const std::filesystem::path& data_dir) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return fail(storage::StorageError::create_dir(ec.message()));

  PELORN_TRY_ASSIGN(auto db, storage::Db::open(data_dir / kDatabaseFile));
  // Migrations run on the bare connection before anything else can reach it; on failure the
  // connection is closed as `db` goes out of scope.
  PELORN_TRY(storage::run_migrations(db));

  auto state = std::make_unique<AppState>(std::move(db), plugin::load_plugins(data_dir));

  // Start-up steps of other subsystems go here, none of them able to fail the start: the
  // credential-store probe with the move of legacy secrets into the store.

  // The first read of the availability probes the store and loads the secrets from it; legacy
  // secrets are moved only into a store that can keep them.
  if (storage::keychain_available()) storage::migrate_legacy_secret_columns(*state);
  if (storage::keychain_available()) storage::import_legacy_secret_entries(*state);

  return state;
}

Result<std::unique_ptr<AppState>, storage::StorageError> init_app_state() {
  const auto data_dir = platform::data_dir();
  if (!data_dir) return fail(storage::StorageError::no_data_dir());
  return init_app_state(*data_dir);
}

}  // namespace pelorn::state
