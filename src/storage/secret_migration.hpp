#pragma once
// Start-up steps that move secrets of earlier versions into the secret store. Both run only while
// the credential store is available, never fail, and leave whatever they cannot move in place for
// the next start.
namespace pelorn::state {
class AppState;
}

namespace pelorn::storage {

// Plain-text passwords, passphrases and API keys in the legacy columns (`password_enc`,
// `passphrase_enc`, `api_key_enc`) go into the store; the row then names the key and its column is
// cleared. Values sealed under the master password (not UTF-8) and empty values stay.
void migrate_legacy_secret_columns(state::AppState& state);

// Rows that name a secret key whose secret the store lacks get it from a legacy single entry of
// the credential store (one entry per key), when there is one. Legacy entries are never changed.
void import_legacy_secret_entries(state::AppState& state);

}  // namespace pelorn::storage
