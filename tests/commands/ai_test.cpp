// The AI provider commands through the command table: records and keys, the default rule, legacy
// keys, a credential store that refuses writes, and the dangerous-command check as the page calls it.
#include "commands/ai.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "state/app_state.hpp"
#include "storage/crypto.hpp"
#include "storage/secret_store.hpp"
#include "support/command_call.hpp"
#include "support/fake_app_handle.hpp"
#include "support/fake_credential_store.hpp"
#include "support/test_db.hpp"

namespace pelorn::commands {
namespace {

using nlohmann::json;

// Commands go in as the page sends them, while column(), sql() and secret() look at or change the
// database and the store behind them. That shows what a command left in each place, beyond what it
// answered.
class AiProviders : public ::testing::Test {
 protected:
  // The handle is kept so that a test can read the raw store entry and make writes fail.
  void SetUp() override { keyring_ = test::install_fake_credential_store(); }

  bridge::Answer call(std::string_view command, const json& args = json::object()) {
    return test::call_command({app_.state(), handle_}, command, args.dump());
  }
  // A failed command is recorded as a test failure and gives null, so the test goes on. A command
  // that answers null gives the same value, which is why json() is the expected result of those
  // below.
  json ok(std::string_view command, const json& args = json::object()) {
    auto a = call(command, args);
    EXPECT_TRUE(a.ok) << command << ": " << a.body;
    return a.ok ? json::parse(a.body) : json();
  }
  std::string error(std::string_view command, const json& args) {
    auto a = call(command, args);
    EXPECT_FALSE(a.ok) << command << " succeeded: " << a.body;
    return a.body;
  }
  // No apiKey by default, so a provider has a key only where the test gives one. Members of
  // `extra` win over the ones set here.
  static json input(std::string name, json extra = json::object()) {
    json in = {{"name", name}, {"providerType", "openai"}, {"model", "gpt-4o"}, {"isDefault", false}};
    in.update(extra);
    return in;
  }
  std::string add(std::string name, json extra = json::object()) {
    return ok("ai_provider_add", {{"input", input(std::move(name), std::move(extra))}})["id"];
  }
  // One column of a provider's row as text, "NULL" for none.
  std::string column(const std::string& id, const std::string& name) {
    // A column name cannot be bound as a parameter, so it is pasted into the statement; the id is
    // bound. The lock ends with this function, before the test runs its next command.
    auto lock = app_.state().lock_db();
    auto v = lock.db().query_one("SELECT ifnull(CAST(" + name + " AS TEXT), 'NULL') FROM ai_providers WHERE id = ?1",
                                 {id}, [](const storage::Row& r) { return r.text(0); });
    // An error's text is returned as if it were the value, so it shows up in the comparison that
    // fails.
    return v ? *v : v.error().text();
  }
  // Read through the list command, so the result is what the page would see, in list order.
  std::vector<std::string> defaults() {
    std::vector<std::string> names;
    for (const auto& p : ok("ai_provider_list"))
      if (p["isDefault"]) names.push_back(p["name"]);
    return names;
  }
  // ASSERT_TRUE returns from this helper only: the failure is recorded, but the calling test goes
  // on.
  void sql(std::string_view statement, storage::Params params = {}) {
    auto lock = app_.state().lock_db();
    auto done = lock.db().execute(statement, params);
    ASSERT_TRUE(done.ok()) << done.error().text();
  }
  static std::string secret(const std::string& id) {
    auto s = storage::secret_get(storage::ai_api_key(id));
    return s ? s.value() : "<none>";
  }

  std::shared_ptr<test::FakeKeyring> keyring_;
  test::TestAppState app_;
  test::FakeAppHandle handle_;
};

TEST_F(AiProviders, KeysLiveOnlyInTheCredentialStore) {
  EXPECT_EQ(ok("ai_provider_list"), json::array());
  const auto answer = call("ai_provider_add", {{"input", input("Work", {{"apiKey", "sk-secret-1"}, {"maxTokens", 1024},
                                                                        {"temperature", 0.2}, {"apiBaseUrl", ""}})}});
  ASSERT_TRUE(answer.ok) << answer.body;
  std::vector<std::string> keys;
  // The plain json type sorts members by name, which would hide the order the command wrote them
  // in.
  const auto in_order = nlohmann::ordered_json::parse(answer.body);
  for (auto& [k, v] : in_order.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "providerType", "apiBaseUrl", "model", "maxTokens",
                                            "temperature", "isDefault", "createdAt", "updatedAt"}));
  const json added = json::parse(answer.body);
  const std::string id = added["id"];
  // An empty base URL is kept as an empty string. Leaving it out is different: the update further
  // down turns the column to NULL.
  EXPECT_EQ(added["apiBaseUrl"], "");
  EXPECT_EQ(added["maxTokens"], 1024);
  EXPECT_EQ(added["temperature"], 0.2);
  EXPECT_EQ(added["createdAt"], added["updatedAt"]);

  EXPECT_EQ(secret(id), "sk-secret-1");
  // The row holds the name of the store entry, made of a fixed prefix and the provider's id, and
  // not the key.
  EXPECT_EQ(column(id, "api_key_keychain_id"), "pelorn:ai:apikey:" + id);
  EXPECT_EQ(column(id, "api_key_enc"), "NULL");
  const json listed = ok("ai_provider_list");
  ASSERT_EQ(listed.size(), 1u);
  // The list gives the same record as the add did, so neither the key nor its entry name appears
  // in either.
  EXPECT_EQ(listed[0], added);
  EXPECT_EQ(listed.dump().find("sk-secret-1"), std::string::npos);
  EXPECT_EQ(listed.dump().find("pelorn:ai:apikey"), std::string::npos);
  EXPECT_EQ(ok("ai_provider_get_key", {{"providerId", id}}), "sk-secret-1");

  // Update: no key or an empty one keeps it, a new one replaces it under the same entry.
  ok("ai_provider_update", {{"id", id}, {"input", input("Work 2")}});
  ok("ai_provider_update", {{"id", id}, {"input", input("Work 3", {{"apiKey", ""}})}});
  // Checked after both updates. The name did change, so the updates were carried out and left just
  // the key alone.
  EXPECT_EQ(secret(id), "sk-secret-1");
  EXPECT_EQ(column(id, "name"), "Work 3");
  EXPECT_EQ(column(id, "api_base_url"), "NULL");  // absent clears it
  ok("ai_provider_update", {{"id", id}, {"input", input("Work 3", {{"apiKey", "sk-secret-2"}})}});
  EXPECT_EQ(ok("ai_provider_get_key", {{"providerId", id}}), "sk-secret-2");

  // Without a key: no entry, and the key reads back empty.
  const std::string bare = add("Bare", {{"apiKey", ""}});
  EXPECT_EQ(column(bare, "api_key_keychain_id"), "NULL");
  EXPECT_EQ(secret(bare), "<none>");
  EXPECT_EQ(ok("ai_provider_get_key", {{"providerId", bare}}), "");

  // The database file never holds a key, nor does the store's entry hold anything else.
  {
    // Reads the raw bytes of the file, so a key in any column or leftover page would be found. The
    // prefix "sk-secret" matches the old key and the new one.
    std::ifstream file(app_.data_dir() / "pelorn.db", std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(file), {}};
    EXPECT_EQ(bytes.find("sk-secret"), std::string::npos);
  }
  ok("ai_provider_delete", {{"id", id}});
  // Deleting the provider takes its key along; otherwise the entry would stay with no row pointing
  // to it.
  EXPECT_EQ(secret(id), "<none>");
  EXPECT_EQ(keyring_->store_entry()->find("sk-secret"), std::string::npos);
}

TEST_F(AiProviders, AtMostOneDefaultAndNothingPicksANewOne) {
  const std::string a = add("b-second", {{"isDefault", true}});
  const std::string b = add("a-first", {{"isDefault", true}});
  add("C-upper");
  // Both were added as default: the later add took the flag from the earlier one.
  EXPECT_EQ(defaults(), (std::vector<std::string>{"a-first"}));
  // Default first, then by name in byte order.
  std::vector<std::string> order;
  for (const auto& p : ok("ai_provider_list")) order.push_back(p["name"]);
  // "a-first" leads as the default. Of the rest, "C-upper" comes before "b-second" because 'C' is
  // 0x43 and 'b' is 0x62; an order that ignored case would swap them.
  EXPECT_EQ(order, (std::vector<std::string>{"a-first", "C-upper", "b-second"}));

  ok("ai_provider_update", {{"id", a}, {"input", input("b-second", {{"isDefault", true}})}});
  EXPECT_EQ(defaults(), (std::vector<std::string>{"b-second"}));
  // Saving a provider that is not the default with isDefault false must leave the flag of the
  // other one alone.
  ok("ai_provider_update", {{"id", b}, {"input", input("a-first", {{"isDefault", false}})}});
  EXPECT_EQ(defaults(), (std::vector<std::string>{"b-second"}));
  ok("ai_provider_set_default", {{"id", b}});
  EXPECT_EQ(defaults(), (std::vector<std::string>{"a-first"}));
  ok("ai_provider_delete", {{"id", b}});
  // Two providers remain, but neither is promoted.
  EXPECT_TRUE(defaults().empty());
  ok("ai_provider_set_default", {{"id", a}});
  // An unknown id is no error, yet the old default is cleared: "b-second" had just been set, and
  // afterwards there is none.
  EXPECT_EQ(ok("ai_provider_set_default", {{"id", "no-such-id"}}), json());
  EXPECT_TRUE(defaults().empty());
}

TEST_F(AiProviders, UnknownIdsAndTypesAndDefaults) {
  for (const char* command : {"ai_provider_delete", "ai_provider_set_default"})
    EXPECT_EQ(ok(command, {{"id", "nope"}}), json()) << command;
  EXPECT_EQ(ok("ai_provider_update", {{"id", "nope"}, {"input", input("x", {{"apiKey", "sk-orphan"}})}}), json());
  EXPECT_EQ(secret("nope"), "<none>");  // a key for no row is not kept
  // Reading a key needs its row, so here an unknown id is an error, unlike in the delete, update
  // and set-default calls above.
  EXPECT_EQ(error("ai_provider_get_key", {{"providerId", "nope"}}), "SQLite error: Query returned no rows");

  // Type names are matched exactly, case included: "Claude" is not "claude". An unknown one is
  // answered as "custom", while the row keeps the text that was sent.
  for (const char* type : {"Claude", "gpt", "custom"}) {
    SCOPED_TRACE(type);
    const json added = ok("ai_provider_add", {{"input", input(type, {{"providerType", type}})}});
    EXPECT_EQ(added["providerType"], "custom");
    EXPECT_EQ(column(added["id"].get<std::string>(), "provider_type"), type);  // stored as sent
  }
  const json typed = ok("ai_provider_add", {{"input", input("g", {{"providerType", "gemini"}})}});
  EXPECT_EQ(typed["providerType"], "gemini");
  // None of the four providers was sent these two members, so the defaults apply to each, whatever
  // its type.
  for (const auto& p : ok("ai_provider_list")) {
    EXPECT_EQ(p["maxTokens"], 4096);
    EXPECT_EQ(p["temperature"], 0.7);
  }
  const std::string typed_id = typed["id"];
  // The defaults are written into the row at the add, not just filled in when it is read.
  EXPECT_EQ(column(typed_id, "max_tokens"), "4096");
  EXPECT_EQ(column(typed_id, "temperature"), "0.7");
}

TEST_F(AiProviders, ProviderInputIsReadStrictly) {
  struct Case {
    json input;
    std::string detail;
  };
  // The input may be an object or an array with the eight fields by position. The seven-element
  // array stops before isDefault, and the nine-element one has a value too many. 3000000000 is
  // above 2147483647, the largest 32-bit signed integer.
  const Case cases[] = {
      {{{"providerType", "openai"}, {"model", "m"}, {"isDefault", false}}, "missing field `name`"},
      {{{"name", "n"}, {"providerType", "openai"}, {"model", "m"}}, "missing field `isDefault`"},
      {json::array({"n", "openai", nullptr, nullptr, "m", 4096, 0.7}),
       "invalid length 7, expected struct ProviderInput with 8 elements"},
      {json::array({"n", "openai", nullptr, nullptr, "m", 4096, 0.7, true, 1}),
       "invalid length 9, expected fewer elements in array"},
      {{{"name", "n"}, {"providerType", "openai"}, {"model", "m"}, {"isDefault", false}, {"maxTokens", 3000000000}},
       "invalid value: integer `3000000000`, expected i32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail);
    EXPECT_EQ(error("ai_provider_add", {{"input", c.input}}),
              "invalid args `input` for command `ai_provider_add`: " + c.detail);
  }
  // A repeated key is refused; the generic JSON writer cannot make one, so the text is written out.
  auto answer = test::call_command(
      {app_.state(), handle_}, "ai_provider_add",
      R"({"input":{"name":"a","name":"b","providerType":"openai","model":"m","isDefault":false}})");
  EXPECT_EQ(answer.body, "invalid args `input` for command `ai_provider_add`: duplicate field `name`");
  // The array form, complete.
  const json added = ok("ai_provider_add", {{"input", json::array({"n", "ollama", nullptr, "http://h", "m", 8, 1, true})}});
  EXPECT_EQ(added["maxTokens"], 8);
  EXPECT_EQ(added["isDefault"], true);
}

TEST_F(AiProviders, LegacyKeysReadWithAndWithoutTheMasterKey) {
  const std::string id = add("Old");
  // Put into the column by hand, as the commands write keys to the store. "Old" was added without
  // a key, so the store has none that would be found first.
  sql("UPDATE ai_providers SET api_key_enc = CAST('sk-legacy-plain-text-key-0123456789' AS BLOB) WHERE id = ?1", {id});
  // With no master key set, the column's bytes are taken as the key itself.
  EXPECT_EQ(ok("ai_provider_get_key", {{"providerId", id}}), "sk-legacy-plain-text-key-0123456789");

  state::MasterKey key{};
  key.fill(7);
  app_.state().set_master_key(key);
  // Plain text does not open under the master key.
  EXPECT_EQ(error("ai_provider_get_key", {{"providerId", id}}), "decryption failed \u2014 wrong key or corrupted data");
  // Five bytes cannot hold a nonce and a tag, so this fails on length. The 35 bytes of the earlier
  // text were enough to be tried and failed in decryption, hence the two messages.
  sql("UPDATE ai_providers SET api_key_enc = CAST('short' AS BLOB) WHERE id = ?1", {id});
  EXPECT_EQ(error("ai_provider_get_key", {{"providerId", id}}), "encrypted data too short to contain nonce and tag");
  // The 9 is the length of "sk-sealed" without its terminating zero.
  auto sealed = storage::encrypt(storage::ByteView(key), storage::ByteView(reinterpret_cast<const uint8_t*>("sk-sealed"), 9));
  ASSERT_TRUE(sealed.ok());
  sql("UPDATE ai_providers SET api_key_enc = ?1 WHERE id = ?2", {*sealed, id});
  EXPECT_EQ(ok("ai_provider_get_key", {{"providerId", id}}), "sk-sealed");
  // 0xE9 opens a three-byte UTF-8 sequence, but 'y' cannot continue it. Decryption succeeds and
  // the text check then fails at index 1.
  const std::uint8_t latin1[] = {'k', 0xE9, 'y'};
  auto sealed_latin1 = storage::encrypt(storage::ByteView(key), storage::ByteView(latin1, 3));
  sql("UPDATE ai_providers SET api_key_enc = ?1 WHERE id = ?2", {*sealed_latin1, id});
  EXPECT_EQ(error("ai_provider_get_key", {{"providerId", id}}), "invalid utf-8 sequence of 1 bytes from index 1");

  // From here the column is read as plain text again, and the UTF-8 check applies to that path as
  // well.
  app_.state().clear_master_key();
  // 0xE2 0x82 is a correct start of a three-byte character whose last byte is absent, so the
  // message says incomplete and not invalid.
  const storage::Blob cut = {'a', 0xE2, 0x82};
  sql("UPDATE ai_providers SET api_key_enc = ?1 WHERE id = ?2", {cut, id});
  EXPECT_EQ(error("ai_provider_get_key", {{"providerId", id}}), "incomplete utf-8 byte sequence from index 1");
  // A key in the store wins over the legacy column.
  ok("ai_provider_update", {{"id", id}, {"input", input("Old", {{"apiKey", "sk-new"}})}});
  EXPECT_EQ(ok("ai_provider_get_key", {{"providerId", id}}), "sk-new");
}

TEST_F(AiProviders, FailedWritesLeaveNothingHalfDone) {
  // Saved while the store still works, so its entry holds an old value to compare with once writes
  // fail.
  const std::string first = add("first", {{"isDefault", true}, {"apiKey", "sk-first"}});

  // The store refuses: the keys given are kept for the run with their rows, as while the store is
  // known not to work, and its entry takes them once a check finds it working again.
  keyring_->set_fail_writes(true);
  const std::string second = add("second", {{"apiKey", "sk-2"}});
  ok("ai_provider_update", {{"id", first}, {"input", input("first", {{"apiKey", "sk-x"}, {"isDefault", true}})}});
  // Both commands succeeded although nothing was written to the store: the keys read back are the
  // new ones.
  EXPECT_EQ(ok("ai_provider_get_key", {{"providerId", second}}), "sk-2");
  EXPECT_EQ(ok("ai_provider_get_key", {{"providerId", first}}), "sk-x");
  EXPECT_EQ(storage::store_status().state, storage::StoreState::Failing);
  // The entry is as it was before the failure: the old key of the first provider and nothing of
  // the second.
  EXPECT_EQ(json::parse(*keyring_->store_entry()), json({{storage::ai_api_key(first), "sk-first"}}));
  keyring_->set_fail_writes(false);
  ASSERT_TRUE(storage::recheck_store().working());
  // The recheck wrote both waiting keys, replacing "sk-first" and adding "sk-2".
  EXPECT_EQ(json::parse(*keyring_->store_entry()),
            json({{storage::ai_api_key(first), "sk-x"}, {storage::ai_api_key(second), "sk-2"}}));

  // The database refuses: the clearing of the default is undone and the new key taken back out.
  sql("CREATE TRIGGER refuse_insert BEFORE INSERT ON ai_providers BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // In SQLite, ABORT undoes just the statement that failed, not earlier ones in the same
  // transaction. The default flag cleared for the new row therefore comes back only if the command
  // rolls back.
  EXPECT_EQ(error("ai_provider_add", {{"input", input("third", {{"apiKey", "sk-3"}, {"isDefault", true}})}}),
            "SQLite error: refused");
  EXPECT_EQ(defaults(), (std::vector<std::string>{"first"}));
  EXPECT_EQ(keyring_->store_entry()->find("sk-3"), std::string::npos);

  // The trigger has to go first, or the next add would be refused too.
  sql("DROP TRIGGER refuse_insert");
  const std::string other = add("other");
  // Fires for an update that sets the name column, so one that just clears the default flag of
  // other rows gets past it. The edit of "other" then fails, and "first" must still be the
  // default.
  sql("CREATE TRIGGER refuse_update BEFORE UPDATE OF name ON ai_providers BEGIN SELECT RAISE(ABORT, 'no'); END");
  EXPECT_EQ(error("ai_provider_update", {{"id", other}, {"input", input("other2", {{"isDefault", true}})}}),
            "SQLite error: no");
  EXPECT_EQ(defaults(), (std::vector<std::string>{"first"}));

  sql("CREATE TRIGGER refuse_delete BEFORE DELETE ON ai_providers BEGIN SELECT RAISE(ABORT, 'kept'); END");
  EXPECT_EQ(error("ai_provider_delete", {{"id", first}}), "SQLite error: kept");
  EXPECT_EQ(secret(first), "sk-x");  // the row stays, so does its key
}

TEST_F(AiProviders, DangerCheckThroughTheBridge) {
  // The blanks around the command do not hide it. In the rule, "rm" and a blank are followed by
  // the optional flag group, which takes "-rf ", then by "/", which has to be followed by a blank
  // or the end. The answer carries the pattern itself as the rule.
  EXPECT_EQ(ok("ai_check_danger", {{"command", "  rm -rf /  "}}),
            json({{"isDangerous", true}, {"level", "critical"}, {"rule", R"(rm\s+(-[a-zA-Z]*f[a-zA-Z]*\s+)?/(\s|$))"},
                  {"description", "rm on root filesystem"}}));
  EXPECT_EQ(ok("ai_check_danger", {{"command", "ls"}})["isDangerous"], false);
  // A number is refused, not turned into text and checked.
  EXPECT_EQ(error("ai_check_danger", {{"command", 5}}),
            "invalid args `command` for command `ai_check_danger`: invalid type: integer `5`, expected a string");
}

}  // namespace
}  // namespace pelorn::commands
