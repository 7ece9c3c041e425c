#include "storage/secret_store.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "util/log.hpp"
#include "util/uuid.hpp"

namespace pelorn::storage {

namespace {

using SecretMap = std::map<std::string, std::string, std::less<>>;

constexpr const char* kUnreadableEntry =
    "the stored secrets entry is not a JSON object of texts; it was left unchanged so that its "
    "secrets are not lost";
constexpr const char* kVerificationUnreadable = "Keychain verification failed - system password may have changed";

const auto& log() {
  static const auto logger = util::log::get("pelorn::storage::secret_store");
  return logger;
}

// One change of a write: a secret to set, or (no secret) a key to remove.
struct Change {
  std::string key;
  std::optional<std::string> secret;
};

// Lock order: probe_mutex, then write_mutex, then map_mutex. The map lock is held only around
// memory operations, never around a call into the store, so readers never wait on a hung keyring.
struct Process {
  std::mutex probe_mutex;
  std::unique_ptr<platform::CredentialStore> store;
  // The last probe's outcome: whether the store can hold the secrets, and why not.
  std::optional<Result<void, KeychainError>> availability;
  // Set once a probe has run: readers of the map skip the probe lock from then on, so a slow
  // re-check on the main thread never holds up a secret read on a worker.
  std::atomic<bool> probed{false};

  std::mutex write_mutex;

  std::shared_mutex map_mutex;
  SecretMap secrets;

  platform::CredentialStore& credential_store() {
    if (!store) store = platform::make_system_credential_store();
    return *store;
  }
};

Process& process() {
  static Process p;
  return p;
}

std::optional<SecretMap> parse_entry(const std::string& text) {
  auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  SecretMap map;
  for (auto& [key, value] : json.items()) {
    if (!value.is_string()) return std::nullopt;
    map[key] = value.get<std::string>();
  }
  return map;
}

std::string serialize(const SecretMap& map) {
  nlohmann::json json = nlohmann::json::object();
  for (const auto& [key, secret] : map) json[key] = secret;
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

KeychainError operation_failed(std::string detail) {
  return {KeychainError::Kind::OperationFailed, std::move(detail)};
}

// Why the store cannot be used, from the call that showed it: there is none, or it failed.
KeychainError unusable(const platform::CredentialError& error) {
  if (error.is_no_store()) return {KeychainError::Kind::NotAvailable, error.text()};
  return operation_failed(error.text());
}

SecretMap map_copy(Process& p) {
  std::shared_lock lock(p.map_mutex);
  return p.secrets;
}

// Re-reads the entry, applies `changes` to it and writes it back; on success the map becomes what
// was written, which also brings in what another instance stored meanwhile. With `skip_unchanged`
// nothing is written when the changes change nothing. Caller holds no lock.
Result<void, KeychainError> write_changes(Process& p, const std::vector<Change>& changes, bool skip_unchanged) {
  std::lock_guard write_lock(p.write_mutex);
  auto& store = p.credential_store();

  SecretMap merged;
  auto current = store.read(kStoreAccount);
  if (current) {
    auto parsed = parse_entry(*current);
    if (!parsed) return fail(operation_failed(kUnreadableEntry));
    merged = std::move(*parsed);
  } else if (current.error().is_no_entry()) {
    // Removed behind our back: what this process knows is the best base to recreate it from.
    merged = map_copy(p);
  } else {
    return fail(operation_failed(current.error().text()));
  }

  bool changed = false;
  for (const auto& change : changes) {
    if (change.secret) {
      merged[change.key] = *change.secret;
      changed = true;
    } else {
      changed = merged.erase(change.key) > 0 || changed;
    }
  }
  if (changed || !skip_unchanged) {
    if (auto written = store.write(kStoreAccount, serialize(merged)); !written)
      return fail(operation_failed(written.error().text()));
  }

  std::unique_lock lock(p.map_mutex);
  p.secrets = std::move(merged);
  return {};
}

void apply_in_memory(Process& p, const std::vector<Change>& changes) {
  std::unique_lock lock(p.map_mutex);
  for (const auto& change : changes) {
    if (change.secret)
      p.secrets[change.key] = *change.secret;
    else
      p.secrets.erase(change.key);
  }
}

// The credential-store probe: success when the store can hold the secrets. Caller holds
// probe_mutex. With `keep_memory` (a later probe after the store was unavailable) the secrets kept
// in memory are merged into the entry instead of being replaced by it.
Result<void, KeychainError> probe(Process& p, bool keep_memory) {
  auto& store = p.credential_store();
  auto entry = store.read(kStoreAccount);
  if (entry) {
    auto parsed = parse_entry(*entry);
    if (!parsed) {
      // Available, but every write will refuse to replace the entry until it is repaired.
      log().warn("the credential store's secrets entry cannot be parsed; it is left untouched");
      return {};
    }
    SecretMap memory = map_copy(p);
    if (keep_memory && !memory.empty()) {
      SecretMap merged = std::move(*parsed);
      for (auto& [key, secret] : memory) merged[key] = secret;
      std::lock_guard write_lock(p.write_mutex);
      if (auto written = store.write(kStoreAccount, serialize(merged)); !written)
        return fail(unusable(written.error()));
      parsed = std::move(merged);
    }
    std::unique_lock lock(p.map_mutex);
    p.secrets = std::move(*parsed);
    return {};
  }
  if (!entry.error().is_no_entry()) {
    log().warn("the credential store cannot be used: {}", entry.error().text());
    return fail(unusable(entry.error()));
  }
  {
    // A locked collection answers a lookup as if it held nothing; this write is where it refuses.
    std::lock_guard write_lock(p.write_mutex);
    if (auto written = store.write(kStoreAccount, serialize(map_copy(p))); !written) {
      log().warn("the credential store cannot be used: {}", written.error().text());
      return fail(unusable(written.error()));
    }
  }
  // The verification entry is made only with a new store entry: once removed by the user it stays
  // removed, and verification then reports that instead of quietly recreating it.
  (void)store.write(kVerificationAccount, util::random_uuid());
  return {};
}

// The first probe's outcome, probing now if none has run. Caller holds probe_mutex.
const Result<void, KeychainError>& probed_availability(Process& p) {
  if (!p.availability) {
    p.availability = probe(p, false);
    p.probed = true;
  }
  return *p.availability;
}

}  // namespace

std::string KeychainError::text() const {
  switch (kind) {
    case Kind::NotAvailable:
      return "keychain not available: " + detail;
    case Kind::NotFound:
      return "credential not found: " + detail;
    case Kind::OperationFailed:
      break;
  }
  return "keychain operation failed: " + detail;
}

void use_credential_store(std::unique_ptr<platform::CredentialStore> store) {
  auto& p = process();
  std::lock_guard probe_lock(p.probe_mutex);
  std::lock_guard write_lock(p.write_mutex);
  std::unique_lock map_lock(p.map_mutex);
  p.store = std::move(store);
  p.availability.reset();
  p.probed = false;
  p.secrets.clear();
}

bool keychain_available() {
  auto& p = process();
  std::lock_guard lock(p.probe_mutex);
  return probed_availability(p).ok();
}

std::optional<KeychainError> keychain_unavailable_reason() {
  auto& p = process();
  std::lock_guard lock(p.probe_mutex);
  const auto& outcome = probed_availability(p);
  if (outcome) return std::nullopt;
  return outcome.error();
}

bool reprobe_keychain() {
  auto& p = process();
  std::lock_guard lock(p.probe_mutex);
  if (!p.availability || !p.availability->ok()) p.availability = probe(p, true);
  return p.availability->ok();
}

Result<bool, KeychainError> read_verification_entry() {
  auto entry = process().credential_store().read(kVerificationAccount);
  if (entry) return true;
  if (entry.error().is_no_entry()) return false;
  log().warn("the verification entry cannot be read: {}", entry.error().text());
  return fail(operation_failed(kVerificationUnreadable));
}

Result<std::string, KeychainError> secret_get(std::string_view key) {
  auto& p = process();
  if (!p.probed) (void)keychain_available();  // the first use of the store loads the map
  {
    std::shared_lock lock(p.map_mutex);
    if (auto it = p.secrets.find(key); it != p.secrets.end()) return it->second;
  }
  return fail(KeychainError{KeychainError::Kind::NotFound, std::string(key)});
}

Result<void, KeychainError> secret_set(std::string_view key, std::string_view secret) {
  auto& p = process();
  std::vector<Change> changes{{std::string(key), std::string(secret)}};
  if (!keychain_available()) {
    apply_in_memory(p, changes);
    return {};
  }
  return write_changes(p, changes, false);
}

Result<void, KeychainError> secret_delete(std::string_view key) {
  auto& p = process();
  std::vector<Change> changes{{std::string(key), std::nullopt}};
  if (!keychain_available()) {
    apply_in_memory(p, changes);
    return {};
  }
  return write_changes(p, changes, true);
}

void import_legacy_entries(const std::vector<std::string>& keys) {
  if (keys.empty() || !keychain_available()) return;
  auto& p = process();
  const SecretMap known = map_copy(p);
  std::vector<Change> found;
  for (const auto& key : keys) {
    if (known.contains(key)) continue;
    if (auto legacy = p.credential_store().read(key)) found.push_back({key, std::move(legacy).value()});
  }
  if (found.empty()) return;
  if (auto written = write_changes(p, found, false); !written) {
    // The legacy entries stay where they are, so the next start tries again; this run uses them.
    log().warn("moving legacy credentials into the store failed: {}", written.error().text());
    apply_in_memory(p, found);
  }
}

std::string ssh_password_key(std::string_view server_id) { return "pelorn:ssh:password:" + std::string(server_id); }

std::string ssh_passphrase_key(std::string_view server_id) {
  return "pelorn:ssh:passphrase:" + std::string(server_id);
}

std::string ai_api_key(std::string_view provider_id) { return "pelorn:ai:apikey:" + std::string(provider_id); }

std::string missing_secret_text(std::string_view what, std::string_view owner) {
  std::string text = "The saved " + std::string(what) + " of " + std::string(owner) + " is not available: ";
  if (!keychain_available())
    return text +
           "no credential store (Secret Service) can be reached now. If it was saved while none could be reached, it "
           "was kept only until Pelorn quit: enter it again. If a Secret Service (GNOME Keyring, KWallet, KeePassXC) "
           "holds it, start or unlock that and restart Pelorn.";
  return text +
         "the credential store does not hold it (it was saved while no credential store could be reached, or was "
         "removed from it). Enter it again.";
}

}  // namespace pelorn::storage
