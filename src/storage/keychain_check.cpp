#include "storage/keychain_check.hpp"

#include <cstdio>
#include <string>
#include <vector>

#include "state/app_state.hpp"
#include "storage/secret_store.hpp"
#include "storage/settings.hpp"
#include "util/time.hpp"

namespace pelorn::storage {

namespace {

constexpr const char* kVerifiedAtKey = "keychain_verified_at";
constexpr const char* kNotAvailable = "Keychain not available";

// Reads the verification entry and records the outcome for the rest of the run.
Result<bool, VerificationFailure> run_verification(state::AppState& state) {
  std::fputs(">>> [KEYCHAIN] First check or cache miss, verifying...\n", stderr);
  // A store that cannot be used says why; without any store, in the check's own words.
  auto reason = keychain_unavailable_reason();
  if (reason && reason->kind == KeychainError::Kind::NotAvailable) reason->detail = kNotAvailable;
  Result<bool, KeychainError> outcome =
      reason ? Result<bool, KeychainError>(fail(std::move(*reason))) : read_verification_entry();
  if (!outcome) {
    VerificationFailure failure{std::move(outcome).error()};
    std::fprintf(stderr, ">>> [KEYCHAIN] Verification failed: %s\n", failure.cause.text().c_str());
    state.set_keychain_verified(false);
    return fail(std::move(failure));
  }
  state.set_keychain_verified(*outcome);
  if (*outcome) {
    const std::string now = util::now_text();
    auto lock = state.lock_db();
    // Only a record for the user's information; the verification stands without it.
    (void)settings_replace(lock.db(), kVerifiedAtKey, now, now);
  }
  return *outcome;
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

Result<bool, VerificationFailure> verify_keychain(state::AppState& state) {
  if (auto cached = state.keychain_verified()) return *cached;
  return run_verification(state);
}

Result<bool, VerificationFailure> verify_keychain_again(state::AppState& state) {
  if (state.keychain_verified() == true) return true;
  reprobe_keychain();
  return run_verification(state);
}

void write_json(bridge::JsonWriter& w, const SecurityStatus& status) {
  w.begin_object()
      .field("keychainAvailable", status.keychain_available)
      .field("keychainCredentialCount", status.keychain_credential_count)
      .field("protectionMode", status.protection_mode)
      .end_object();
}

SecurityStatus security_status(state::AppState& state) {
  if (!keychain_available()) return {false, 0, "local"};
  std::vector<std::string> servers, providers;
  {
    auto lock = state.lock_db();
    servers = ids_or_none(lock.db(), "SELECT id FROM servers WHERE password_keychain_id IS NOT NULL");
  }
  {
    auto lock = state.lock_db();
    providers = ids_or_none(lock.db(), "SELECT id FROM ai_providers WHERE api_key_keychain_id IS NOT NULL");
  }
  return {true, held_count(servers, ssh_password_key) + held_count(providers, ai_api_key), "keychain"};
}

}  // namespace pelorn::storage
