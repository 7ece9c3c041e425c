#pragma once
// SecretStore: the process-wide map from a secret key text to the secret text (server passwords,
// key passphrases, AI provider keys), mirrored as one JSON object into one credential-store entry.
// Database rows hold only the key text, never the secret. Safe to call from any thread.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/credential_store.hpp"
#include "util/result.hpp"

namespace pelorn::storage {

struct KeychainError {
  enum class Kind { NotAvailable, NotFound, OperationFailed };
  Kind kind;
  std::string detail;
  // "keychain not available: {}", "credential not found: {}", "keychain operation failed: {}"
  std::string text() const;
};

Result<std::string, KeychainError> secret_get(std::string_view key);
// Inserts or replaces, then writes the store entry; a failed write is OperationFailed and leaves
// the secret unset.
Result<void, KeychainError> secret_set(std::string_view key, std::string_view secret);
// Removes, then writes the store entry when something was removed; an absent key succeeds.
Result<void, KeychainError> secret_delete(std::string_view key);

// The key texts under which each kind of secret is kept.
std::string ssh_password_key(std::string_view server_id);    // "pelorn:ssh:password:<id>"
std::string ssh_passphrase_key(std::string_view server_id);  // "pelorn:ssh:passphrase:<id>"
std::string ai_api_key(std::string_view provider_id);        // "pelorn:ai:apikey:<id>"

// What a record that refers to a secret the store does not hold answers instead of using an empty
// one: "The saved {what} of {owner} is not available: " and why. While the credential store is
// unavailable the secrets of earlier runs are gone with them; otherwise the store has lost it.
std::string missing_secret_text(std::string_view what, std::string_view owner);

// ---- the credential store behind it ----------------------------------------------------------
//
// The whole map lives in the entry "__pelorn_store__"; "__pelorn_verification__" only proves that
// the store can still be read. Every write re-reads the entry and applies just its own change, so
// two running instances keep each other's new secrets, and an entry that cannot be parsed is never
// overwritten (its secrets would be lost): the write fails instead. A failed write leaves the map
// as it was and is reported. While the store is unavailable, secrets live in the map for the run.
inline constexpr std::string_view kStoreAccount = "__pelorn_store__";
inline constexpr std::string_view kVerificationAccount = "__pelorn_verification__";

// Installs the credential store of the process, empties the map and forgets the probe's result.
// Call it before the first secret operation; tests call it in SetUp with a fake. Without it the
// system's store is used.
void use_credential_store(std::unique_ptr<platform::CredentialStore> store);

// KEYCHAIN_AVAILABLE: whether the store can hold the secrets. The first read probes the store
// (loading the map from its entry, or creating the entry and the verification entry); later reads
// answer that result. Concurrent first readers wait for the one probe.
bool keychain_available();
// Why the store cannot hold the secrets: NotAvailable when there is none to ask (no session bus,
// or no Secret Service on it), OperationFailed when there is one that refused, is locked or did
// not answer; each with the store's own words. Nothing while it can.
std::optional<KeychainError> keychain_unavailable_reason();
// For an explicit request to check again: when the store was unavailable, probes it once more
// and, if it answers now, merges the secrets kept in memory meanwhile into its entry.
bool reprobe_keychain();

// true: the verification entry was read; false: there is none. An unreadable entry gives
// OperationFailed "Keychain verification failed - system password may have changed".
Result<bool, KeychainError> read_verification_entry();

// Copies legacy single entries (one per key, the key text as account) into the map for the keys
// it does not hold yet, then writes the store entry once. Failures skip a key; nothing is reported.
void import_legacy_entries(const std::vector<std::string>& keys);

}  // namespace pelorn::storage
