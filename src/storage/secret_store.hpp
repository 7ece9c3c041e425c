#pragma once
// SecretStore: the process-wide map from a secret key text to the secret text (server passwords,
// key passphrases, AI provider keys), mirrored as one JSON object into one credential-store entry.
// Database rows hold only the key text, never the secret. Safe to call from any thread.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

// Waits for the first check of the store, which loads the secrets.
Result<std::string, KeychainError> secret_get(std::string_view key);

// Where a change of secrets took effect: in the store's entry, or in memory alone, for this run.
enum class Written { ToStore, ForThisRun };
// Inserts or replaces, then writes the store entry. While the store is not known to work (not
// working, or its first check still under way) the change is made in memory alone, at once; a
// write that fails does the same, and the store is not working from then on, as the write found
// it (locked, not answering, failing): nothing given is lost for the run, and every place that
// tells the user about the store says so. The next check that finds it working writes what was
// kept.
Written secret_set(std::string_view key, std::string_view secret);
// Several at once, in one write of the entry.
Written secrets_set(const std::vector<std::pair<std::string, std::string>>& secrets);
// Removes the keys, as secret_set changes them. While the store works, keys the map does not hold
// change nothing, and the store is not asked at all.
Written secrets_delete(const std::vector<std::string>& keys);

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
// overwritten (its secrets would be lost): the store counts as failing instead. While the store
// cannot be used, secrets live in the map for the run, and a later check that finds it working
// writes them into its entry.
inline constexpr std::string_view kStoreAccount = "__pelorn_store__";
inline constexpr std::string_view kVerificationAccount = "__pelorn_verification__";

// Installs the credential store of the process, empties the map and forgets the last check.
// Call it before the first secret operation; tests call it in SetUp with a fake. Without it the
// system's store is used.
void use_credential_store(std::unique_ptr<platform::CredentialStore> store);

// What the credential store is like, as its last check, or a write since that failed, found it.
// Every place that tells the user about the store (the start's dialog, the security card, the
// warning of a save) says this.
enum class StoreState {
  None,          // nothing to ask: no session bus, or no Secret Service on it
  Working,       // it keeps the secrets
  Locked,        // it is there, and its keyring is locked
  NotAnswering,  // it is there, and did not answer within the call limit
  Failing,       // it is there, and answered with a failure of its own (or its entry cannot be parsed)
};
// "none", "working", "locked", "notAnswering", "failing": the names the page knows them by.
std::string_view state_name(StoreState state);

struct StoreStatus {
  StoreState state = StoreState::Working;
  // The store's own words when it is not working.
  std::string detail;
  // Working: whether the verification entry was there to read.
  bool verification_entry = false;

  bool working() const { return state == StoreState::Working; }
};

// The check of the store: its entry is read (and the map loaded from it), or made with the
// verification entry on a first start, and the verification entry is read. Slow when the store
// is: a call may take the whole call limit.
//
// begin_store_check marks the first check as under way: from then on whoever needs the store
// waits for it instead of checking on its own thread. run_store_check then runs it (elsewhere than
// the main thread); with no check begun it runs the first one, and after the first it answers
// that one's outcome. `removals` are keys an earlier change could not remove from the store: they
// go before anything kept in memory meanwhile, and once it answers a working store its entry
// holds none of them.
void begin_store_check();
StoreStatus run_store_check(const std::vector<std::string>& removals = {});
// The status of the last check, waiting for the first (running it here when none was begun).
StoreStatus store_status();
// Whether the first check has answered, so that store_status answers at once.
bool store_checked();
// KEYCHAIN_AVAILABLE: whether the store keeps the secrets (store_status is working).
bool keychain_available();
// For an explicit request to check again. A store that is not working is checked afresh and, if
// it works now, `removals` and then the changes kept in memory meanwhile go into its entry; a
// working one has its verification entry read again. Until the answer is known everything else
// goes on with the status before it: a slow store holds up only the caller.
StoreStatus recheck_store(const std::vector<std::string>& removals = {});

// While it lives, `listener` hears of each write that finds the store, working until then, no
// longer working: on the thread of that write, with no lock of the store held. One watch at a time.
class StoreFailureWatch {
 public:
  explicit StoreFailureWatch(std::function<void(const StoreStatus&)> listener);
  ~StoreFailureWatch();
  StoreFailureWatch(const StoreFailureWatch&) = delete;
  StoreFailureWatch& operator=(const StoreFailureWatch&) = delete;
};

// Copies legacy single entries (one per key, the key text as account) into the map for the keys
// it does not hold yet, then writes the store entry once. Failures skip a key; nothing is reported.
void import_legacy_entries(const std::vector<std::string>& keys);

}  // namespace pelorn::storage
