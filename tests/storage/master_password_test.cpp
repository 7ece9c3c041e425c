/*
 * Pins down two rules for encrypted columns: which table and column names may be re-encrypted, and
 * how a stored credential becomes text. The first test tells a refusal by name from a failure
 * inside SQLite by the wording of the error. The second runs one table of key and value pairs
 * through both decrypting functions, so their answers cannot drift apart.
 */
#include "storage/master_password.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

#include "support/test_db.hpp"

namespace pelorn::storage {
namespace {

using KeyBytes = std::array<std::uint8_t, kKeySize>;

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

KeyBytes filled(std::uint8_t b) {
  KeyBytes k;
  k.fill(b);
  return k;
}

TEST(ReencryptColumn, RefusesNamesOutsideTheSealedColumnsBeforeReading) {
  test::TestDatabase t;
  const Key a(filled(1)), b(filled(2));
  struct Case {
    const char* table;
    const char* column;
  };
  // The match is exact: "Servers" is refused although SQLite itself ignores case in table names.
  for (const Case c : {Case{"settings", "value"}, Case{"servers", "name"}, Case{"servers; DROP TABLE x", "password_enc"},
                       Case{"Servers", "password_enc"}}) {
    SCOPED_TRACE(c.table);
    EXPECT_EQ(reencrypt_column(t.db(), c.table, c.column, a, b).error(),
              std::string("invalid table/column: ") + c.table + "." + c.column);
  }
  // A listed table with a column of another table's list is still a valid pair of names; it
  // fails in SQL, not in the check.
  EXPECT_EQ(reencrypt_column(t.db(), "ssh_keys", "api_key_enc", a, b).error().rfind("SQLite error: ", 0), 0u);
}

TEST(DecryptStoredCredential, OneRuleForEveryLegacyColumn) {
  const KeyBytes key = filled(9);
  const Bytes sealed = *encrypt(ByteView(key), bytes("h\xC3\xA9llo"));
  // A lone E9 byte followed by "l" is not valid UTF-8, so this value decrypts correctly and still
  // has no text.
  const Bytes sealed_latin1 = *encrypt(ByteView(key), bytes("h\xE9llo"));
  struct Case {
    const char* label;
    std::optional<KeyBytes> key;
    std::optional<Bytes> value;
    std::optional<std::string> text;  // nullopt: an error (and the empty text from _with_key)
  };
  // The key decides how bytes are read: without one they must be UTF-8 text, with one they must
  // decrypt. That is why "hunter2" is a result while locked and an error while unlocked.
  const Case cases[] = {
      {"NULL, locked", std::nullopt, std::nullopt, ""},
      {"NULL, unlocked", key, std::nullopt, ""},
      {"clear text while locked", std::nullopt, bytes("hunter2"), "hunter2"},
      {"not UTF-8 while locked", std::nullopt, bytes("\xFF\xFE"), std::nullopt},
      {"sealed, right key", key, sealed, "h\xC3\xA9llo"},
      {"sealed, wrong key", filled(8), sealed, std::nullopt},
      {"sealed non-UTF-8 plaintext", key, sealed_latin1, std::nullopt},
      {"clear text while unlocked", key, bytes("hunter2"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto text = decrypt_stored_credential(c.key, c.value);
    EXPECT_EQ(text.ok(), c.text.has_value());
    if (text && c.text) {
      EXPECT_EQ(*text, *c.text);
    }
    if (!text) {
      EXPECT_FALSE(text.error().empty());
    }
    // This variant folds errors into the empty text, so its caller cannot tell a NULL column from
    // a failed decryption.
    EXPECT_EQ(decrypt_stored_credential_with_key(c.key, c.value), c.text.value_or(""));
  }
}

}  // namespace
}  // namespace pelorn::storage
