#pragma once
// Removals of secrets that must outlast a store that cannot take them. A change that frees secrets
// (a server or a provider deleted, key text no longer referred to) notes their keys in the
// database, in the transaction of that change, and then removes them from the store; the note goes
// once the store's entry no longer holds them. A removal the store could not take (locked, silent,
// failing, or cut short by the quit) is made by the next check that finds the store working: Verify
// in this run, or the check of a later start.
//
// Only keys this database freed are ever noted. Another Pelorn with a data folder of its own files
// its secrets in the same entry of the store, and nothing here removes a key its rows may name.
#include <string>
#include <vector>

#include "storage/db.hpp"

namespace pelorn::state {
class AppState;
}

namespace pelorn::storage {

// In the transaction of the change that frees the keys.
StorageResult<void> note_secret_removals(Db& db, const std::vector<std::string>& keys);
// Then, with no lock held: removes the noted keys from the store, and forgets the note once its
// entry no longer holds them.
void remove_noted_secrets(state::AppState& state, const std::vector<std::string>& keys);
// Both, for a change that takes no transaction of its own.
void remove_secrets(state::AppState& state, const std::vector<std::string>& keys);

// What is noted, for the check of the store; forgotten once the check made them.
std::vector<std::string> noted_secret_removals(state::AppState& state);
void forget_secret_removals(state::AppState& state, const std::vector<std::string>& keys);

}  // namespace pelorn::storage
