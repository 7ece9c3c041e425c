#pragma once
// The optional master password: its two settings rows, the re-sealing of the legacy credential
// columns under a new key, and the one rule for reading those columns.
//
//   master_salt    hex of the 16-byte Argon2id salt (32 characters)
//   master_verify  hex of kVerifyMarker sealed under the master key (41 bytes, 82 characters)
//
// The key itself is never stored. These functions take the database and keys from the caller;
// deriving keys (about 110 ms each at 64 MiB) stays outside, so the database is not held
// meanwhile.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "storage/crypto.hpp"
#include "storage/db.hpp"
#include "util/result.hpp"

namespace pelorn::storage {

// Sealed into master_verify by every build: a different text would make stored passwords stop
// verifying.
inline constexpr std::string_view kVerifyMarker = "pelorn-verify";
static_assert(kVerifyMarker.size() == 13);

inline constexpr std::string_view kMasterAlreadySet = "Master password already set. Use change instead.";

struct MasterRows {
  Salt salt;
  Bytes sealed_marker;  // as stored; a damaged value simply fails to open
};

// Whether a master password exists (a master_salt row, whatever master_verify holds).
StorageResult<bool> master_salt_exists(Db& db);
// Both rows decoded. A missing row fails with "Query returned no rows", a salt that is not
// 16 bytes with "Invalid parameter name: corrupt master salt".
StorageResult<MasterRows> load_master_rows(Db& db);

// Whether `sealed_marker` opens under `key` to exactly the marker.
bool opens_marker(const Key& key, ByteView sealed_marker);

// Inserts both rows for a new master password in one transaction: a row already present fails
// the insert (unique key) and leaves nothing of this call behind. Error: the text to show.
Result<void> store_new_master(Db& db, const SaltedKey& fresh);

// Re-seals every legacy credential value from `old_key` to `fresh.key` and rewrites both rows,
// all in one transaction: on any failure every value and row keeps what it held, so nothing is
// ever sealed under a key whose salt is not stored. Error: the text to show.
Result<void> rekey_master(Db& db, const Key& old_key, const SaltedKey& fresh);

// One column's pass of rekey_master; table and column must be among the legacy sealed columns.
// Runs inside the caller's transaction (it opens none).
Result<void> reencrypt_column(Db& db, std::string_view table, std::string_view column, const Key& old_key,
                              const Key& new_key);

// Reads one legacy sealed column value (NULL: empty text). With a key the value must open under
// it; without one the stored bytes are taken as the text. The text must be valid UTF-8.
Result<std::string> decrypt_stored_credential(const std::optional<std::array<std::uint8_t, kKeySize>>& key,
                                              const std::optional<Bytes>& value);
// The same, with the empty text wherever the above fails.
std::string decrypt_stored_credential_with_key(const std::optional<std::array<std::uint8_t, kKeySize>>& key,
                                               const std::optional<Bytes>& value);

}  // namespace pelorn::storage
