#include "storage/secret_store.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <functional>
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

void apply_change(const Change& change, SecretMap& map) {
  if (change.secret)
    map[change.key] = *change.secret;
  else
    map.erase(change.key);
}

// Applies the changes in order; whether any of them changed the map.
bool apply_all(const std::vector<Change>& changes, SecretMap& map) {
  bool changed = false;
  for (const auto& change : changes) {
    changed = change.secret || map.contains(change.key) || changed;
    apply_change(change, map);
  }
  return changed;
}

std::vector<Change> removals_of(const std::vector<std::string>& keys) {
  std::vector<Change> changes;
  for (const auto& key : keys) changes.push_back({key, std::nullopt});
  return changes;
}

// Lock order: probe_mutex, then write_mutex, then state_mutex. The state lock is held only around
// memory operations, never around a call into the store, so nobody waits on a hung keyring but
// the one who asked it.
struct Process {
  // One check of the store at a time.
  std::mutex probe_mutex;
  // One write of the store entry at a time.
  std::mutex write_mutex;

  std::mutex store_mutex;
  std::unique_ptr<platform::CredentialStore> store;

  std::shared_mutex state_mutex;
  std::condition_variable_any checked;
  // The last check's outcome; none until the first has run.
  std::optional<StoreStatus> status;
  // The first check is running, or (reserved) was begun for run_store_check to run.
  bool probing = false;
  bool reserved = false;
  SecretMap secrets;
  // The changes made while the store could not be used, in order: what a later check that finds
  // it working writes into its entry.
  std::vector<Change> pending;

  // The StoreFailureWatch listening, if any; called under its lock, so that it is never called
  // once its watch has gone.
  std::mutex watch_mutex;
  std::function<void(const StoreStatus&)> watch;

  platform::CredentialStore& credential_store() {
    std::lock_guard lock(store_mutex);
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

// The status a failed call into the store shows.
StoreStatus status_of(const platform::CredentialError& error) {
  using Kind = platform::CredentialError::Kind;
  switch (error.kind) {
    case Kind::NoStore: return {StoreState::None, error.text()};
    case Kind::Locked: return {StoreState::Locked, error.text()};
    case Kind::NoAnswer: return {StoreState::NotAnswering, error.text()};
    case Kind::NoEntry:
    case Kind::Failed: break;
  }
  return {StoreState::Failing, error.text()};
}

StoreStatus working(bool verification_entry) { return {StoreState::Working, {}, verification_entry}; }

// An entry that is there and cannot be parsed takes no change: nothing written to it would last.
StoreStatus unreadable_entry() { return {StoreState::Failing, kUnreadableEntry}; }

SecretMap map_copy(Process& p) {
  std::shared_lock lock(p.state_mutex);
  return p.secrets;
}

// Re-reads the entry, applies `changes` to it and writes it back; on success the map becomes what
// was written, which also brings in what another instance stored meanwhile. With `skip_unchanged`
// nothing is written when the changes change nothing. Answers how the store failed, if it did.
// Caller holds no lock.
std::optional<StoreStatus> write_changes(Process& p, const std::vector<Change>& changes, bool skip_unchanged) {
  std::lock_guard write_lock(p.write_mutex);
  auto& store = p.credential_store();

  SecretMap merged;
  auto current = store.read(kStoreAccount);
  if (current) {
    auto parsed = parse_entry(*current);
    if (!parsed) return unreadable_entry();
    merged = std::move(*parsed);
  } else if (current.error().is_no_entry()) {
    // Removed behind our back: what this process knows is the best base to recreate it from.
    merged = map_copy(p);
  } else {
    return status_of(current.error());
  }

  const bool changed = apply_all(changes, merged);
  if (changed || !skip_unchanged) {
    if (auto written = store.write(kStoreAccount, serialize(merged)); !written) return status_of(written.error());
  }

  std::unique_lock lock(p.state_mutex);
  p.secrets = std::move(merged);
  // A check that found the store failing meanwhile has had the map take changes in memory.
  for (const auto& change : p.pending) apply_change(change, p.secrets);
  return std::nullopt;
}

// What one check found, before it is made the status.
struct ProbeOutcome {
  StoreStatus status;
  // The secrets to use from now on (the entry's, with the changes kept in memory); none keeps the
  // map as it is.
  std::optional<SecretMap> loaded;
  // How many of the pending changes `loaded` holds.
  std::size_t pending_seen = 0;
};

// Reads the verification entry: whether it is there, or the status its failure shows.
StoreStatus verification_status(Process& p) {
  auto entry = p.credential_store().read(kVerificationAccount);
  if (entry) return working(true);
  if (entry.error().is_no_entry()) return working(false);
  log().warn("the verification entry cannot be read: {}", entry.error().text());
  StoreStatus status = status_of(entry.error());
  if (status.state == StoreState::Locked) status.detail = kVerificationUnreadable;
  return status;
}

// The check itself; `removals` go into the entry before what was kept in memory. Caller holds
// probe_mutex.
ProbeOutcome probe(Process& p, const std::vector<std::string>& removals) {
  auto& store = p.credential_store();
  auto entry = store.read(kStoreAccount);
  if (!entry && !entry.error().is_no_entry()) {
    log().warn("the credential store cannot be used: {}", entry.error().text());
    return {status_of(entry.error())};
  }

  ProbeOutcome out;
  std::vector<Change> changes = removals_of(removals);
  SecretMap memory;
  {
    std::shared_lock lock(p.state_mutex);
    changes.insert(changes.end(), p.pending.begin(), p.pending.end());
    memory = p.secrets;
    out.pending_seen = p.pending.size();
  }

  if (!entry) {
    // A first start (or an entry removed by the user): what this process holds is its content.
    // A keyring whose lock hid the entry refuses this write.
    apply_all(removals_of(removals), memory);
    std::lock_guard write_lock(p.write_mutex);
    if (auto written = store.write(kStoreAccount, serialize(memory)); !written) {
      log().warn("the credential store cannot be used: {}", written.error().text());
      return {status_of(written.error())};
    }
    // The verification entry is made only with a new store entry: once removed by the user it
    // stays removed, and verification then reports that instead of quietly recreating it.
    (void)store.write(kVerificationAccount, util::random_uuid());
    out.loaded = std::move(memory);
  } else if (auto parsed = parse_entry(*entry)) {
    if (apply_all(changes, *parsed)) {
      std::lock_guard write_lock(p.write_mutex);
      if (auto written = store.write(kStoreAccount, serialize(*parsed)); !written) {
        log().warn("the credential store cannot be used: {}", written.error().text());
        return {status_of(written.error())};
      }
    }
    out.loaded = std::move(*parsed);
  } else {
    // Every write would refuse to replace the entry until it is repaired: what is saved is kept
    // for the run, as with a store that fails.
    log().warn("the credential store's secrets entry cannot be parsed; it is left untouched");
    return {unreadable_entry()};
  }
  out.status = verification_status(p);
  return out;
}

// Makes a check's outcome the status. Changes made in memory while the check ran go into the
// entry too before a working store is announced, so that none is left in memory alone.
void publish(Process& p, ProbeOutcome out) {
  for (;;) {
    std::unique_lock lock(p.state_mutex);
    if (out.status.working() && out.loaded && p.pending.size() > out.pending_seen) {
      std::vector<Change> more(p.pending.begin() + static_cast<std::ptrdiff_t>(out.pending_seen), p.pending.end());
      out.pending_seen = p.pending.size();
      lock.unlock();
      for (const auto& change : more) apply_change(change, *out.loaded);
      std::lock_guard write_lock(p.write_mutex);
      if (auto written = p.credential_store().write(kStoreAccount, serialize(*out.loaded)); !written)
        out.status = status_of(written.error());
      continue;
    }
    if (out.loaded) {
      p.secrets = std::move(*out.loaded);
      if (!out.status.working())
        for (std::size_t i = out.pending_seen; i < p.pending.size(); ++i) apply_change(p.pending[i], p.secrets);
    }
    if (out.status.working()) p.pending.clear();
    p.status = std::move(out.status);
    p.probing = false;
    p.reserved = false;
    p.checked.notify_all();
    return;
  }
}

StoreStatus current(Process& p) {
  std::shared_lock lock(p.state_mutex);
  return *p.status;
}

struct FirstStatus {
  StoreStatus status;
  bool ran = false;  // this call ran the check
};

// The status; with none yet, waits for the check that runs, or runs the first one here, with
// `removals`. With `run_reserved`, this caller also runs the check that begin_store_check set aside.
FirstStatus first_status(Process& p, bool run_reserved, const std::vector<std::string>& removals = {}) {
  {
    std::unique_lock lock(p.state_mutex);
    if (p.status) return {*p.status};
    if (p.probing && !(run_reserved && p.reserved)) {
      p.checked.wait(lock, [&] { return p.status.has_value(); });
      return {*p.status};
    }
    p.probing = true;
    p.reserved = false;
  }
  std::lock_guard probe_lock(p.probe_mutex);
  publish(p, probe(p, removals));
  return {current(p), true};
}

// Applies the changes to the map alone while the store is not known to work; false when it is. A
// check under way writes them into the entry if it finds the store working, so a save never waits
// for it.
bool keep_in_memory(Process& p, const std::vector<Change>& changes) {
  std::unique_lock lock(p.state_mutex);
  if (p.status && p.status->working()) return false;
  for (const auto& change : changes) {
    apply_change(change, p.secrets);
    p.pending.push_back(change);
  }
  return true;
}

// A write found the store not working: the changes are kept in memory, as while it is known not
// to work, and from now on the store counts as what the write found, until a check finds it
// working again. The watch hears of it.
void keep_after_failure(Process& p, const std::vector<Change>& changes, StoreStatus status) {
  log().warn("the credential store stopped working; changes are kept for this run: {}", status.detail);
  bool was_working = false;
  {
    std::unique_lock lock(p.state_mutex);
    for (const auto& change : changes) {
      apply_change(change, p.secrets);
      p.pending.push_back(change);
    }
    was_working = p.status && p.status->working();
    p.status = status;
  }
  if (!was_working) return;
  std::lock_guard watch_lock(p.watch_mutex);
  if (p.watch) p.watch(status);
}

// Whether the changes would change the map: a removal of what it does not hold would not.
bool changes_map(Process& p, const std::vector<Change>& changes) {
  std::shared_lock lock(p.state_mutex);
  return std::any_of(changes.begin(), changes.end(),
                     [&](const Change& c) { return c.secret || p.secrets.contains(c.key); });
}

Written change_secrets(const std::vector<Change>& changes, bool skip_unchanged) {
  if (changes.empty()) return Written::ToStore;
  auto& p = process();
  bool unchecked = false;
  {
    std::shared_lock lock(p.state_mutex);
    unchecked = !p.status && !p.probing;
  }
  // Nobody checks the store yet: the first change does.
  if (unchecked) (void)first_status(p, false);
  if (keep_in_memory(p, changes)) return Written::ForThisRun;
  // The map is what the entry held at the last read or write: the store need not be asked.
  if (skip_unchanged && !changes_map(p, changes)) return Written::ToStore;
  auto failure = write_changes(p, changes, skip_unchanged);
  if (!failure) return Written::ToStore;
  keep_after_failure(p, changes, std::move(*failure));
  return Written::ForThisRun;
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
  std::lock_guard store_lock(p.store_mutex);
  std::unique_lock state_lock(p.state_mutex);
  p.store = std::move(store);
  p.status.reset();
  p.probing = false;
  p.reserved = false;
  p.secrets.clear();
  p.pending.clear();
}

std::string_view state_name(StoreState state) {
  switch (state) {
    case StoreState::None: return "none";
    case StoreState::Working: return "working";
    case StoreState::Locked: return "locked";
    case StoreState::NotAnswering: return "notAnswering";
    case StoreState::Failing: break;
  }
  return "failing";
}

void begin_store_check() {
  auto& p = process();
  std::unique_lock lock(p.state_mutex);
  if (p.status || p.probing) return;
  p.probing = true;
  p.reserved = true;
}

StoreStatus run_store_check(const std::vector<std::string>& removals) {
  auto& p = process();
  const FirstStatus first = first_status(p, true, removals);
  // Checked before this call: a working store takes the removals as any other change.
  if (!first.ran && first.status.working()) (void)change_secrets(removals_of(removals), true);
  return current(p);
}

StoreStatus store_status() { return first_status(process(), false).status; }

bool store_checked() {
  auto& p = process();
  std::shared_lock lock(p.state_mutex);
  return p.status.has_value();
}

bool keychain_available() { return store_status().working(); }

StoreStatus recheck_store(const std::vector<std::string>& removals) {
  auto& p = process();
  (void)first_status(p, false);
  {
    std::lock_guard probe_lock(p.probe_mutex);
    const StoreStatus before = current(p);
    if (!before.working()) {
      publish(p, probe(p, removals));
      return current(p);
    }
    // A working store whose verification entry was read has nothing left to show; otherwise the
    // map stays as the writes left it.
    if (!before.verification_entry) publish(p, {verification_status(p)});
  }
  if (current(p).working()) (void)change_secrets(removals_of(removals), true);
  return current(p);
}

StoreFailureWatch::StoreFailureWatch(std::function<void(const StoreStatus&)> listener) {
  auto& p = process();
  std::lock_guard lock(p.watch_mutex);
  p.watch = std::move(listener);
}

StoreFailureWatch::~StoreFailureWatch() {
  auto& p = process();
  std::lock_guard lock(p.watch_mutex);
  p.watch = nullptr;
}

Result<std::string, KeychainError> secret_get(std::string_view key) {
  auto& p = process();
  (void)first_status(p, false);  // the first check loads the map
  {
    std::shared_lock lock(p.state_mutex);
    if (auto it = p.secrets.find(key); it != p.secrets.end()) return it->second;
  }
  return fail(KeychainError{KeychainError::Kind::NotFound, std::string(key)});
}

Written secret_set(std::string_view key, std::string_view secret) {
  return change_secrets({{std::string(key), std::string(secret)}}, false);
}

Written secrets_set(const std::vector<std::pair<std::string, std::string>>& secrets) {
  std::vector<Change> changes;
  for (const auto& [key, secret] : secrets) changes.push_back({key, secret});
  return change_secrets(changes, false);
}

Written secrets_delete(const std::vector<std::string>& keys) { return change_secrets(removals_of(keys), true); }

void import_legacy_entries(const std::vector<std::string>& keys) {
  if (keys.empty() || !keychain_available()) return;
  auto& p = process();
  const SecretMap known = map_copy(p);
  std::vector<Change> found;
  for (const auto& key : keys) {
    if (known.contains(key)) continue;
    if (auto legacy = p.credential_store().read(key)) found.push_back({key, std::move(legacy).value()});
  }
  // A store that fails the write keeps them for this run; the legacy entries stay where they are,
  // so the next start moves them again.
  (void)change_secrets(found, false);
}

std::string ssh_password_key(std::string_view server_id) { return "pelorn:ssh:password:" + std::string(server_id); }

std::string ssh_passphrase_key(std::string_view server_id) {
  return "pelorn:ssh:passphrase:" + std::string(server_id);
}

std::string ai_api_key(std::string_view provider_id) { return "pelorn:ai:apikey:" + std::string(provider_id); }

std::string missing_secret_text(std::string_view what, std::string_view owner) {
  std::string text = "The saved " + std::string(what) + " of " + std::string(owner) + " is not available: ";
  // Saved while the store could not be used, a secret lasted only for that run.
  constexpr std::string_view kKeptForARun =
      " If it was saved while the store could not be used, it was kept only until Pelorn quit: enter it again.";
  const StoreStatus status = store_status();
  switch (status.state) {
    case StoreState::Working:
      return text +
             "the credential store does not hold it (it was saved while no credential store could be reached, or "
             "was removed from it). Enter it again.";
    case StoreState::None:
      return text +
             "no credential store (Secret Service) can be reached now. If it was saved while none could be reached, "
             "it was kept only until Pelorn quit: enter it again. If a Secret Service (GNOME Keyring, KWallet, "
             "KeePassXC) holds it, start or unlock that and restart Pelorn.";
    case StoreState::Locked:
      return text + "the credential store (Secret Service) is locked, so what it holds cannot be read: unlock it and "
                    "restart Pelorn." + std::string(kKeptForARun);
    case StoreState::NotAnswering:
      return text + "the credential store (Secret Service) does not answer (" + status.detail +
             "), so what it holds cannot be read: restart Pelorn once it answers." + std::string(kKeptForARun);
    case StoreState::Failing:
      break;
  }
  return text + "the credential store (Secret Service) fails (" + status.detail +
         "), so what it holds cannot be read." + std::string(kKeptForARun);
}

}  // namespace pelorn::storage
