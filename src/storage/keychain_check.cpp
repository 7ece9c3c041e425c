#include "storage/keychain_check.hpp"

#include <cstdio>

#include "state/app_state.hpp"
#include "storage/secret_store.hpp"
#include "storage/settings.hpp"
#include "util/time.hpp"

namespace pelorn::storage {

namespace {

constexpr const char* kVerifiedAtKey = "keychain_verified_at";
constexpr const char* kNotAvailable = "Keychain not available";

// Reads the verification entry and records the outcome for the rest of the run.
Result<bool> run_verification(state::AppState& state) {
  std::fputs(">>> [KEYCHAIN] First check or cache miss, verifying...\n", stderr);
  Result<bool, KeychainError> outcome =
      keychain_available() ? read_verification_entry()
                           : Result<bool, KeychainError>(fail(KeychainError{KeychainError::Kind::NotAvailable, kNotAvailable}));
  if (!outcome) {
    const std::string text = outcome.error().text();
    std::fprintf(stderr, ">>> [KEYCHAIN] Verification failed: %s\n", text.c_str());
    state.set_keychain_verified(false);
    return fail("Keychain verification failed: " + text);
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

std::int64_t count_or_zero(Db& db, std::string_view sql) {
  auto count = db.query_one(sql, {}, [](const Row& row) { return row.int64(0); });
  return count ? *count : 0;
}

}  // namespace

Result<bool> verify_keychain(state::AppState& state) {
  if (auto cached = state.keychain_verified()) return *cached;
  return run_verification(state);
}

Result<bool> verify_keychain_again(state::AppState& state) {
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
  std::int64_t count = 0;
  {
    auto lock = state.lock_db();
    count += count_or_zero(lock.db(), "SELECT COUNT(*) FROM servers WHERE password_keychain_id IS NOT NULL");
  }
  {
    auto lock = state.lock_db();
    count += count_or_zero(lock.db(), "SELECT COUNT(*) FROM ai_providers WHERE api_key_keychain_id IS NOT NULL");
  }
  return {true, count, "keychain"};
}

}  // namespace pelorn::storage
