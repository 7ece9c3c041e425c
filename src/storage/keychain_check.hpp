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
  // "Keychain verification failed: {}" with the cause's text.
  std::string text() const;
  // There is no store at all (no session bus, no Secret Service on it): nothing could be verified,
  // and nothing the user could do about a password would change that.
  bool no_store() const { return cause.kind == KeychainError::Kind::NotAvailable; }
};

// The first call of a run reads the verification entry: true when it was read, false when it is
// missing. A failure is NotAvailable "Keychain not available" without a store, OperationFailed
// with the store's reason when it is there but cannot be used or read; it is cached as false, so
// later calls answer false without checking again.
Result<bool, VerificationFailure> verify_keychain(state::AppState& state);

// The explicit request to check: a cached success is answered as it is; otherwise (no check yet,
// a cached failure or a missing entry) the store is probed again when it was unavailable and the
// verification entry read afresh, so a failure is never answered as success.
Result<bool, VerificationFailure> verify_keychain_again(state::AppState& state);

struct SecurityStatus {
  bool keychain_available;
  std::int64_t keychain_credential_count;
  std::string protection_mode;  // "keychain" or "local"
};
void write_json(bridge::JsonWriter& w, const SecurityStatus& status);

// Never fails: a count that cannot be read counts 0.
SecurityStatus security_status(state::AppState& state);

}  // namespace pelorn::storage
