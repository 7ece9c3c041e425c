#include "commands/crypto.hpp"

#include <openssl/crypto.h>

#include <algorithm>

#include "state/app_state.hpp"
#include "storage/master_password.hpp"

namespace pelorn::commands {

namespace {

using storage::CryptoError;
using storage::CryptoErrorKind;

// Hands the key to AppState; the temporary copy is wiped like the Key it came from.
void hold_key(state::AppState& state, const storage::Key& key) {
  state::MasterKey bytes;
  std::copy(key.bytes().begin(), key.bytes().end(), bytes.begin());
  state.set_master_key(bytes);
  OPENSSL_cleanse(bytes.data(), bytes.size());
}

Result<storage::MasterRows> load_rows(state::AppState& state) {
  auto lock = state.lock_db();
  auto rows = storage::load_master_rows(lock.db());
  if (!rows) return fail(rows.error().text());
  return std::move(rows).value();
}

}  // namespace

Result<bool> master_password_exists(bridge::CommandContext& ctx) {
  auto lock = ctx.state.lock_db();
  auto exists = storage::master_salt_exists(lock.db());
  if (!exists) return fail(exists.error().text());
  return *exists;
}

Result<void> master_password_set(bridge::CommandContext& ctx, std::string password) {
  PELORN_TRY_ASSIGN(const bool exists, master_password_exists(ctx));
  if (exists) return fail(std::string(storage::kMasterAlreadySet));

  auto fresh = storage::new_salted_key(password);
  if (!fresh) return fail(fresh.error().text());
  {
    auto lock = ctx.state.lock_db();
    PELORN_TRY(storage::store_new_master(lock.db(), *fresh));
  }
  hold_key(ctx.state, fresh->key);
  return {};
}

Result<bool> master_password_verify(bridge::CommandContext& ctx, std::string password) {
  PELORN_TRY_ASSIGN(const auto rows, load_rows(ctx.state));
  auto key = storage::derive_key(password, rows.salt);
  if (!key) return fail(key.error().text());
  if (!storage::opens_marker(*key, rows.sealed_marker)) return false;
  hold_key(ctx.state, *key);
  return true;
}

Result<void> master_password_change(bridge::CommandContext& ctx, std::string old_password,
                                    std::string new_password) {
  PELORN_TRY_ASSIGN(const auto rows, load_rows(ctx.state));
  auto old_key = storage::derive_key(old_password, rows.salt);
  if (!old_key) return fail(old_key.error().text());
  if (!storage::opens_marker(*old_key, rows.sealed_marker))
    return fail(CryptoError::of(CryptoErrorKind::IncorrectPassword).text());

  auto fresh = storage::new_salted_key(new_password);
  if (!fresh) return fail(fresh.error().text());
  {
    auto lock = ctx.state.lock_db();
    PELORN_TRY(storage::rekey_master(lock.db(), *old_key, *fresh));
  }
  hold_key(ctx.state, fresh->key);
  return {};
}

void master_password_lock(bridge::CommandContext& ctx) { ctx.state.clear_master_key(); }

void register_master_password_commands(bridge::CommandTable& table) {
  table.add(bridge::sync_command("master_password_exists", &master_password_exists));
  table.add(bridge::sync_command("master_password_set", &master_password_set, "password"));
  table.add(bridge::sync_command("master_password_verify", &master_password_verify, "password"));
  table.add(bridge::sync_command("master_password_change", &master_password_change, "oldPassword", "newPassword"));
  table.add(bridge::sync_command("master_password_lock", &master_password_lock));
}

}  // namespace pelorn::commands
