#pragma once
// The stored AI providers: their rows in ai_providers, their keys in SecretStore under
// "pelorn:ai:apikey:<id>" (the row holds only that entry key), and the rule that at most one
// provider is the default. Each function takes the database lock for its own statements only and
// never holds it while it talks to the credential store. Errors are the texts the user sees.
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "ai/provider_records.hpp"
#include "storage/db.hpp"
#include "util/result.hpp"

namespace pelorn::state {
class AppState;
}

namespace pelorn::ai {

// Every provider, the default first, then by name (byte order).
Result<std::vector<AiProvider>> list_providers(state::AppState& state);
// Stores the key (when one is given) before the row; a key the store refuses fails the add with
// its text and writes no row, and a row that cannot be written takes its key back out.
Result<AiProvider> add_provider(state::AppState& state, const ProviderInput& input);
// Replaces the key only when a non-empty one is given. An id that no row has is no error (its key
// is not kept).
Result<void> update_provider(state::AppState& state, const std::string& id, const ProviderInput& input);
// Removes the row, then its key. No other provider becomes the default.
Result<void> delete_provider(state::AppState& state, const std::string& id);
// Makes `id` the only default; an id that no row has leaves none.
Result<void> set_default_provider(state::AppState& state, const std::string& id);
// The key for the edit form: the stored secret, else the legacy column (sealed under the master
// password while it is unlocked, else plain text); "" when there is none.
Result<std::string> provider_key(state::AppState& state, const std::string& id);

// What a request needs of a stored provider to pick its key.
struct ProviderKeySource {
  std::string id;
  std::string name;
  std::string provider_type;
  bool key_saved = false;  // the row names a key in the secret store
  std::optional<storage::Blob> api_key_enc;
};
// The key to send for a stored provider: the stored secret, else the legacy column (as
// provider_key, "" where that cannot be opened), else "" for a provider that never had one. A
// key the row names but the store no longer holds fails with the text that says so: no request
// goes out without it. Read on the blocking pool: the store can be slow.
asio::awaitable<Result<std::string>> resolve_api_key(state::AppState& state, const ProviderKeySource& provider);

// Clears the default flag of every row, on a connection the caller has locked.
storage::StorageResult<void> clear_default_provider(storage::Db& db);

}  // namespace pelorn::ai
