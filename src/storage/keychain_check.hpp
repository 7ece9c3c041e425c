#pragma once
// Whether the credential store still holds what this program put there, checked at most once per
// run, and the security status the settings dialog shows.
#include <cstdint>
#include <string>

#include "bridge/json_writer.hpp"
#include "storage/secret_store.hpp"
#include "util/result.hpp"

namespace pelorn::state {
class AppState;
}

namespace pelorn::storage {

// A check that failed, and why.
struct VerificationFailure {
  KeychainError cause;
  // What the store is like: the same for every place that tells the user about it.
  StoreState state = StoreState::Failing;
  // "Keychain verification failed: {}" with the cause's text.
  std::string text() const;
  // There is no store at all (no session bus, no Secret Service on it): nothing could be verified,
  // and nothing the user could do about a password would change that.
  bool no_store() const { return state == StoreState::None; }
};

// The start's check of the credential store: the check of secret_store.hpp (which loads the
// secrets and makes the removals earlier runs could not), the move of legacy secrets into a store
// that keeps them, and the verification, which it answers. Slow when the store is: run it on the
// store's thread, after begin_store_check.
Result<bool, VerificationFailure> check_keychain_at_start(state::AppState& state);

// The first call of a run answers the check's verification: true when the verification entry was
// read, false when it is missing. A store that is not working fails: NotAvailable "Keychain not
// available" without a store, OperationFailed with the store's own words when it is there but
// locked, silent or failing; the failure is cached as false, so later calls answer false without
// checking again.
Result<bool, VerificationFailure> verify_keychain(state::AppState& state);

// The explicit request to check: a cached success of a store still working is answered as it
// is; otherwise (no check yet, a cached failure, a missing entry, or a store that stopped working
// since) the store is checked again, so a failure is never answered as success, and a store found
// working takes what was kept in memory and the removals it could not make. Waits for the store:
// run it on the store's thread.
Result<bool, VerificationFailure> verify_keychain_again(state::AppState& state);

struct SecurityStatus {
  bool keychain_available;
  std::int64_t keychain_credential_count;
  std::string protection_mode;  // "keychain" or "local"
  StoreState state = StoreState::Working;
  std::string detail;  // the store's own words when it is not working
};
void write_json(bridge::JsonWriter& w, const SecurityStatus& status);

// Never fails: a count that cannot be read counts 0. Waits for the start's check.
SecurityStatus security_status(state::AppState& state);

}  // namespace pelorn::storage
