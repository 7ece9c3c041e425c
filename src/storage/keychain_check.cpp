#include "storage/keychain_check.hpp"

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "state/app_state.hpp"
#include "storage/secret_migration.hpp"
#include "storage/secret_removals.hpp"
#include "storage/secret_store.hpp"
#include "storage/settings.hpp"
#include "util/time.hpp"

namespace pelorn::storage {

namespace {

constexpr const char* kVerifiedAtKey = "keychain_verified_at";
constexpr const char* kNotAvailable = "Keychain not available";

// What a store that is not working fails the verification with.
VerificationFailure failure_of(const StoreStatus& status) {
  if (status.state == StoreState::None)
    return {{KeychainError::Kind::NotAvailable, kNotAvailable}, status.state};
  return {{KeychainError::Kind::OperationFailed, status.detail}, status.state};
}

// Takes the check's verification as this run's and records it.
Result<bool, VerificationFailure> record_verification(state::AppState& state, const StoreStatus& status) {
  std::fputs(">>> [KEYCHAIN] First check or cache miss, verifying...\n", stderr);
  if (!status.working()) {
    VerificationFailure failure = failure_of(status);
    std::fprintf(stderr, ">>> [KEYCHAIN] Verification failed: %s\n", failure.cause.text().c_str());
    state.set_keychain_verified(false);
    return fail(std::move(failure));
  }
  state.set_keychain_verified(status.verification_entry);
  if (status.verification_entry) {
    const std::string now = util::now_text();
    auto lock = state.lock_db();
    // Only a record for the user's information; the verification stands without it.
    (void)settings_replace(lock.db(), kVerifiedAtKey, now, now);
  }
  return status.verification_entry;
}

// The ids of the rows `sql` selects; none when the query fails.
std::vector<std::string> ids_or_none(Db& db, std::string_view sql) {
  auto ids = db.query_readable(sql, {}, [](const Row& row) { return row.text(0); });
  return ids ? std::move(ids).value() : std::vector<std::string>{};
}

// How many of the ids have their secret in the store: a row whose secret was lost (kept only in
// memory by an earlier run) names it but protects nothing.
std::int64_t held_count(const std::vector<std::string>& ids, std::string (*secret_key)(std::string_view)) {
  std::int64_t n = 0;
  for (const auto& id : ids)
    if (secret_get(secret_key(id))) ++n;
  return n;
}

}  // namespace

std::string VerificationFailure::text() const { return "Keychain verification failed: " + cause.text(); }

Result<bool, VerificationFailure> check_keychain_at_start(state::AppState& state) {
  const auto removals = noted_secret_removals(state);
  // Legacy secrets are moved only into a store that can keep them.
  if (run_store_check(removals).working()) {
    forget_secret_removals(state, removals);
    migrate_legacy_secret_columns(state);
    import_legacy_secret_entries(state);
  }
  return verify_keychain(state);
}

Result<bool, VerificationFailure> verify_keychain(state::AppState& state) {
  if (auto cached = state.keychain_verified()) return *cached;
  return record_verification(state, store_status());
}

Result<bool, VerificationFailure> verify_keychain_again(state::AppState& state) {
  // A store that stopped working during the run is checked again, however the start found it.
  if (state.keychain_verified() == true && store_status().working()) return true;
  const auto removals = noted_secret_removals(state);
  const StoreStatus status = recheck_store(removals);
  if (status.working()) forget_secret_removals(state, removals);
  return record_verification(state, status);
}

void write_json(bridge::JsonWriter& w, const SecurityStatus& status) {
  w.begin_object()
      .field("keychainAvailable", status.keychain_available)
      .field("keychainCredentialCount", status.keychain_credential_count)
      .field("protectionMode", status.protection_mode)
      .field("keychainState", state_name(status.state))
      .field("keychainDetail", status.detail.empty() ? std::nullopt : std::optional<std::string>(status.detail))
      .end_object();
}

SecurityStatus security_status(state::AppState& state) {
  const StoreStatus store = store_status();
  if (!store.working()) return {false, 0, "local", store.state, store.detail};
  std::vector<std::string> servers, providers;
  {
    auto lock = state.lock_db();
    servers = ids_or_none(lock.db(), "SELECT id FROM servers WHERE password_keychain_id IS NOT NULL");
  }
  {
    auto lock = state.lock_db();
    providers = ids_or_none(lock.db(), "SELECT id FROM ai_providers WHERE api_key_keychain_id IS NOT NULL");
  }
  return {true, held_count(servers, ssh_password_key) + held_count(providers, ai_api_key), "keychain",
          StoreState::Working, {}};
}

}  // namespace pelorn::storage
