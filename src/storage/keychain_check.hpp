#pragma once
// Whether the credential store still holds what this program put there, checked at most once per
// run, and the security status the settings dialog shows.
#include <cstdint>
#include <string>

#include "bridge/json_writer.hpp"
#include "util/result.hpp"

namespace pelorn::state {
class AppState;
}

namespace pelorn::storage {

// The first call of a run reads the verification entry: true when it was read, false when it is
// missing. A failure answers "Keychain verification failed: {}" with the KeychainError's text
// and is cached as false, so later calls answer false without checking again.
Result<bool> verify_keychain(state::AppState& state);

// The explicit request to check: a cached success is answered as it is; otherwise (no check yet,
// a cached failure or a missing entry) the store is probed again when it was unavailable and the
// verification entry read afresh, so a failure is never answered as success.
Result<bool> verify_keychain_again(state::AppState& state);

struct SecurityStatus {
  bool keychain_available;
  std::int64_t keychain_credential_count;
  std::string protection_mode;  // "keychain" or "local"
};
void write_json(bridge::JsonWriter& w, const SecurityStatus& status);

// Never fails: a count that cannot be read counts 0.
SecurityStatus security_status(state::AppState& state);

}  // namespace pelorn::storage
