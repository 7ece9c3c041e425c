#include "commands/server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/credential_store.hpp"
#include "state/app_state.hpp"
#include "storage/crypto.hpp"
#include "storage/secret_store.hpp"
#include "storage/server_secrets.hpp"
#include "support/fake_app_handle.hpp"
#include "support/fake_credential_store.hpp"
#include "support/test_db.hpp"

namespace pelorn::commands {
namespace {

using nlohmann::json;

// The credential store in memory.
class MemoryCredentialStore : public platform::CredentialStore {
 public:
  platform::CredentialResult<std::string> read(std::string_view account) override {
    auto it = entries_.find(std::string(account));
    if (it == entries_.end()) return fail(platform::CredentialError{platform::CredentialError::Kind::NoEntry, "none"});
    return it->second;
  }
  platform::CredentialResult<void> write(std::string_view account, std::string_view secret) override {
    entries_[std::string(account)] = std::string(secret);
    return {};
  }
  platform::CredentialResult<void> remove(std::string_view account) override {
    entries_.erase(std::string(account));
    return {};
  }

 private:
  std::map<std::string, std::string> entries_;
};

constexpr const char* kKeyText =
    "-----BEGIN OPENSSH PRIVATE KEY-----\n"
    "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW\n"
    "-----END OPENSSH PRIVATE KEY-----\n";

class Catalogue : public ::testing::Test {
 protected:
  void SetUp() override { storage::use_credential_store(std::make_unique<MemoryCredentialStore>()); }

  Catalogue() { register_server_commands(table_); }

  bridge::Answer call(std::string_view command, const json& args = json::object()) {
    auto parsed = bridge::parse_json(args.dump());
    EXPECT_TRUE(parsed.ok());
    // The commands that touch the credential store answer from the store's thread.
    auto answered = std::make_shared<std::promise<bridge::Answer>>();
    auto answer = answered->get_future();
    bridge::invoke_handler(table_, {app_.state(), handle_}, command, std::move(parsed).value(),
                           [answered](bridge::Answer a) { answered->set_value(std::move(a)); });
    if (answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return bridge::Answer::failure("no answer");
    return answer.get();
  }
  json ok(std::string_view command, const json& args = json::object()) {
    auto answer = call(command, args);
    EXPECT_TRUE(answer.ok) << command << ": " << answer.body;
    return answer.ok ? json::parse(answer.body) : json();
  }
  // Every column of one servers row as text (NULL as null), for checks the JSON form hides.
  json row(const std::string& id) {
    auto lock = app_.state().lock_db();
    auto r = lock.db().query_one(
        "SELECT proxy_id, updated_at, password_keychain_id, passphrase_keychain_id, key_path, created_at, "
        "sort_order, group_id FROM servers WHERE id = ?1",
        {id}, [](const storage::Row& r) {
          json out = json::object();
          for (int c = 0; c < r.column_count(); ++c) {
            if (r.column_name(c) == "sort_order") {
              out["sort_order"] = r.int64(c);
            } else {
              auto v = r.optional_text(c);
              out[r.column_name(c)] = v ? json(*v) : json();
            }
          }
          return out;
        });
    return r ? r.value() : json();
  }
  void sql(std::string_view statement, storage::Params params = {}) {
    auto lock = app_.state().lock_db();
    auto done = lock.db().execute(statement, params);
    ASSERT_TRUE(done.ok()) << done.error().text();
  }
  static json server(std::string name, json extra = json::object()) {
    json input = {{"name", name}, {"host", "10.0.0.1"}, {"username", "root"}, {"authType", "password"}};
    input.update(extra);
    return input;
  }
  std::string create(std::string name, json extra = json::object()) {
    return ok("server_create", {{"input", server(std::move(name), std::move(extra))}})["id"];
  }
  static std::string secret(const std::string& key) {
    auto s = storage::secret_get(key);
    return s ? s.value() : "<none>";
  }

  test::TestAppState app_;
  test::FakeAppHandle handle_;
  bridge::CommandTable table_;
};

TEST_F(Catalogue, CreateKeepsSecretsInTheStoreAndOnlyTheirKeysInTheRow) {
  const auto answer = call("server_create", {{"input", server("web", {{"password", "pw1"}, {"passphrase", "pp1"}})}});
  ASSERT_TRUE(answer.ok) << answer.body;
  const json created = json::parse(answer.body);
  const std::string id = created["id"];
  std::vector<std::string> keys;
  const auto in_order = nlohmann::ordered_json::parse(answer.body);
  for (auto& [k, v] : in_order.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "host", "port", "username", "authType", "keyPath", "groupId",
                                            "sortOrder", "proxyId", "startupCmd", "encoding", "tags", "lastConnected",
                                            "createdAt", "updatedAt"}));
  EXPECT_EQ(created["port"], 22);
  EXPECT_EQ(created["encoding"], "UTF-8");
  EXPECT_EQ(created["tags"], json::array());
  EXPECT_EQ(created["createdAt"], created["updatedAt"]);
  EXPECT_TRUE(created["lastConnected"].is_null());

  const json listed = ok("server_list");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], created);
  EXPECT_EQ(listed.dump().find("pw1"), std::string::npos);

  EXPECT_EQ(secret(storage::ssh_password_key(id)), "pw1");
  EXPECT_EQ(row(id)["password_keychain_id"], "pelorn:ssh:password:" + id);
  EXPECT_EQ(row(id)["passphrase_keychain_id"], "pelorn:ssh:passphrase:" + id);
  EXPECT_EQ(ok("server_get_credentials", {{"id", id}}),
            (json{{"password", "pw1"}, {"passphrase", "pp1"}, {"privateKey", ""}}));

  // Without secrets nothing goes to the store and the key columns stay NULL.
  const std::string bare = create("bare", {{"password", ""}});
  EXPECT_TRUE(row(bare)["password_keychain_id"].is_null());
  EXPECT_EQ(secret(storage::ssh_password_key(bare)), "<none>");
  EXPECT_EQ(ok("server_get_credentials", {{"id", bare}}),
            (json{{"password", ""}, {"passphrase", ""}, {"privateKey", ""}}));
}

struct FailureCase {
  const char* label;
  const char* command;
  json args;
  std::string expect;
};

TEST_F(Catalogue, FailuresAnswerTheirTextAndStoreNothing) {
  const FailureCase cases[] = {
      {"server in unknown group", "server_create", {{"input", server("x", {{"groupId", "nope"}})}},
       "SQLite error: FOREIGN KEY constraint failed"},
      {"update of unknown server", "server_update",
       {{"id", "nope"}, {"input", server("x", {{"password", "pw"}, {"passphrase", "pp"}})}},
       "SQLite error: Query returned no rows"},
      {"credentials of unknown server", "server_get_credentials", {{"id", "nope"}},
       "SQLite error: Query returned no rows"},
      {"group under unknown parent", "group_create", {{"input", {{"name", "g"}, {"parentId", "nope"}}}},
       "SQLite error: FOREIGN KEY constraint failed"},
      {"update of unknown group", "group_update", {{"id", "nope"}, {"input", {{"name", "g"}}}},
       "SQLite error: Query returned no rows"},
      {"auth type in capitals", "server_create", {{"input", server("x", {{"authType", "Password"}})}},
       "invalid args `input` for command `server_create`: unknown variant `Password`, expected `password` or `key`"},
      {"null port", "server_create", {{"input", server("x", {{"port", nullptr}})}},
       "invalid args `input` for command `server_create`: invalid type: null, expected i32"},
      {"missing host and username", "server_create", {{"input", {{"name", "x"}, {"authType", "key"}}}},
       "invalid args `input` for command `server_create`: missing field `host`"},
      {"two-element array", "server_create", {{"input", {"a", "b"}}},
       "invalid args `input` for command `server_create`: invalid length 3, expected struct ServerInput with 13 "
       "elements"},
      {"reorder item without sortOrder", "server_reorder", {{"orders", {{{"id", "a"}}}}},
       "invalid args `orders` for command `server_reorder`: missing field `sortOrder`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto answer = call(c.command, c.args);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.body, c.expect);
  }
  EXPECT_EQ(ok("server_list"), json::array());
  EXPECT_EQ(ok("group_list"), json::array());
  // Nor is a secret kept for the server that is not there.
  EXPECT_FALSE(storage::secret_get(storage::ssh_password_key("nope")).ok());
  EXPECT_FALSE(storage::secret_get(storage::ssh_passphrase_key("nope")).ok());
}

TEST_F(Catalogue, UpdateOverwritesFieldsButKeepsSecretsUnlessNewOnesCome) {
  const std::string bastion = create("bastion");
  const std::string group = ok("group_create", {{"input", {{"name", "prod"}}}})["id"];
  const std::string id = create("web", {{"password", "old"}, {"proxyId", bastion}, {"groupId", group}});
  sql("UPDATE servers SET sort_order = 7, created_at = 'then' WHERE id = ?1", {id});

  json reply = ok("server_update", {{"id", id}, {"input", server("web2", {{"password", ""}, {"tags", {"a", "b"}}})}});
  EXPECT_EQ(reply["createdAt"], "");
  EXPECT_EQ(reply["sortOrder"], 0);
  EXPECT_EQ(reply["tags"], (json{"a", "b"}));
  json stored = row(id);
  EXPECT_TRUE(stored["proxy_id"].is_null()) << "an input without proxyId clears the bastion";
  EXPECT_TRUE(stored["group_id"].is_null()) << "an input without groupId moves to the top level";
  EXPECT_EQ(stored["created_at"], "then");
  EXPECT_EQ(stored["sort_order"], 7);
  EXPECT_EQ(stored["password_keychain_id"], "pelorn:ssh:password:" + id);
  EXPECT_EQ(secret(storage::ssh_password_key(id)), "old");

  ok("server_update", {{"id", id}, {"input", server("web2", {{"password", "new"}})}});
  EXPECT_EQ(secret(storage::ssh_password_key(id)), "new");
  EXPECT_EQ(ok("server_list")[1]["tags"], json::array());
}

TEST_F(Catalogue, DeletingABastionClearsItFromItsUsersAndTakesItsForwardRules) {
  const std::string bastion = create("bastion", {{"password", "pw"}});
  const std::string a = create("a", {{"proxyId", bastion}});
  const std::string b = create("b", {{"proxyId", bastion}});
  const std::string other = create("other", {{"proxyId", a}});
  sql("UPDATE servers SET updated_at = 'before'");
  sql("INSERT INTO port_forwards (id, server_id, forward_type, local_port, created_at) VALUES ('f1', ?1, 'local', "
      "8080, 'now'), ('f2', ?2, 'local', 8081, 'now')",
      {bastion, a});

  EXPECT_EQ(ok("server_delete", {{"id", bastion}}), json());
  for (const auto& user : {a, b}) {
    EXPECT_TRUE(row(user)["proxy_id"].is_null());
    EXPECT_NE(row(user)["updated_at"], "before");
  }
  EXPECT_EQ(row(other)["proxy_id"], a);
  EXPECT_EQ(row(other)["updated_at"], "before");
  EXPECT_TRUE(row(bastion).is_null());
  EXPECT_EQ(secret(storage::ssh_password_key(bastion)), "<none>");
  auto lock = app_.state().lock_db();
  auto rules = lock.db().query_all("SELECT id FROM port_forwards", {}, [](const storage::Row& r) { return r.text(0); });
  EXPECT_EQ(rules.value(), std::vector<std::string>{"f2"});
}

TEST_F(Catalogue, ListsFollowSortOrderThenNameAndReorderSkipsUnknownIds) {
  const std::string b = create("b");
  const std::string a = create("a");
  create("Z");
  EXPECT_EQ(ok("server_reorder", {{"orders", json::array()}}), json());
  ok("server_reorder", {{"orders", {{{"id", a}, {"sortOrder", 2}}, {{"id", "ghost"}, {"sortOrder", 0}},
                                    {{"id", b}, {"sortOrder", 1}}}}});
  std::vector<std::string> names;
  for (auto& s : ok("server_list")) names.push_back(s["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"Z", "b", "a"}));

  const std::string g1 = ok("group_create", {{"input", {{"name", "one"}}}})["id"];
  const std::string g2 = ok("group_create", {{"input", {{"name", "two"}, {"parentId", g1}}}})["id"];
  ok("group_reorder", {{"orders", {{{"id", g1}, {"sortOrder", 5}}}}});
  json groups = ok("group_list");
  EXPECT_EQ(groups[0]["id"], g2);
  EXPECT_EQ(groups[1]["color"], "#6366f1");
  EXPECT_EQ(groups[1]["icon"], "folder");

  // Deleting a group leaves its servers and sub-groups at the top level.
  const std::string member = create("member", {{"groupId", g1}});
  ok("group_delete", {{"id", g1}});
  EXPECT_TRUE(row(member)["group_id"].is_null());
  EXPECT_TRUE(ok("group_list")[0]["parentId"].is_null());
  EXPECT_EQ(ok("group_delete", {{"id", "ghost"}}), json());
}

TEST_F(Catalogue, AGroupCannotGoUnderItselfOrOneOfItsSubgroups) {
  const std::string top = ok("group_create", {{"input", {{"name", "top"}}}})["id"];
  const std::string middle = ok("group_create", {{"input", {{"name", "middle"}, {"parentId", top}}}})["id"];
  const std::string leaf = ok("group_create", {{"input", {{"name", "leaf"}, {"parentId", middle}}}})["id"];
  const std::string other = ok("group_create", {{"input", {{"name", "other"}}}})["id"];
  const json before = ok("group_list");
  struct Case {
    const char* label;
    std::string id, parent;
  };
  const Case refused[] = {
      {"itself", top, top},
      {"its subgroup", top, middle},
      {"a subgroup of its subgroup", top, leaf},
      {"a middle group under its own subgroup", middle, leaf},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.label);
    auto answer = call("group_update", {{"id", c.id}, {"input", {{"name", "moved"}, {"parentId", c.parent}}}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.body, "a group cannot go under itself or one of its subgroups");
  }
  EXPECT_EQ(ok("group_list"), before) << "nothing changed";

  // Up the tree, or into another branch, is a move like any other; the branch it leaves is no longer
  // its own.
  ok("group_update", {{"id", leaf}, {"input", {{"name", "leaf"}, {"parentId", top}}}});
  ok("group_update", {{"id", middle}, {"input", {{"name", "middle"}, {"parentId", leaf}}}});
  ok("group_update", {{"id", top}, {"input", {{"name", "top"}, {"parentId", other}}}});
  auto answer = call("group_update", {{"id", other}, {"input", {{"name", "other"}, {"parentId", middle}}}});
  EXPECT_EQ(answer.body, "a group cannot go under itself or one of its subgroups");

  // A loop stored before stays as it is until a move breaks it, and its groups can be renamed.
  sql("UPDATE groups SET parent_id = ?1 WHERE id = ?2", {middle, leaf});
  ok("group_update", {{"id", middle}, {"input", {{"name", "renamed"}, {"parentId", leaf}}}});
  answer = call("group_update", {{"id", leaf}, {"input", {{"name", "leaf"}, {"parentId", leaf}}}});
  EXPECT_EQ(answer.body, "a group cannot go under itself or one of its subgroups");
  ok("group_update", {{"id", middle}, {"input", {{"name", "renamed"}}}});
  for (const auto& g : ok("group_list")) {
    if (g["id"] == middle) {
      EXPECT_TRUE(g["parentId"].is_null()) << "the loop broken";
    }
  }
}

TEST_F(Catalogue, AMoveIsJudgedAgainstTheLinksAsTheyStandWhenItWrites) {
  const std::string top = ok("group_create", {{"input", {{"name", "top"}}}})["id"];
  const std::string other = ok("group_create", {{"input", {{"name", "other"}}}})["id"];
  // Another connection, as an import's, puts `other` under `top` and holds its write open while
  // the window moves `top` under `other`: the move waits for that write, and then refuses.
  auto own = storage::Db::open(app_.data_dir() / "pelorn.db");
  ASSERT_TRUE(own.ok()) << own.error().text();
  auto tx = own->begin_immediate();
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE(own->execute("UPDATE groups SET parent_id = ?1 WHERE id = ?2", {top, other}).ok());
  auto move = std::async(std::launch::async, [&] {
    return call("group_update", {{"id", top}, {"input", {{"name", "top"}, {"parentId", other}}}});
  });
  // Far less than the database's busy timeout, and long enough for the move to be waiting.
  ASSERT_EQ(move.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  ASSERT_TRUE(tx->commit().ok());
  const auto answer = move.get();
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.body, "a group cannot go under itself or one of its subgroups");
  std::map<std::string, json> parents;
  for (const auto& g : ok("group_list")) parents[g["id"]] = g["parentId"];
  EXPECT_TRUE(parents[top].is_null());
  EXPECT_EQ(parents[other], top);
}

// An answer as a failure shows it: a record of megabyte fields is cut short.
std::string short_text(const std::string& text) {
  return text.size() <= 200 ? text : text.substr(0, 200) + fmt::format("… ({} bytes)", text.size());
}

TEST_F(Catalogue, SavesRefuseWhatABackupCouldNotCarryBackOrAConnectionUse) {
  const std::size_t limit = std::size_t{1} << 20;
  const std::string longest(limit, 'n');
  const std::string too_long = longest + "n";
  // The longest text a backup carries is taken, in every field.
  const std::string group =
      ok("group_create", {{"input", {{"name", longest}, {"color", longest}, {"icon", longest}}}})["id"];
  const std::string id =
      create(longest, {{"host", longest}, {"username", longest}, {"keyPath", longest}, {"startupCmd", longest},
                       {"encoding", longest}, {"groupId", group}, {"port", 65535}, {"tags", {longest.substr(4)}}});
  const json stored = ok("server_list");
  const json groups = ok("group_list");

  struct Case {
    const char* label;
    json server_fields;  // for a server: what differs from a plain one
    json group_input;    // for a group: its whole input
    std::string error;
  };
  const std::string over = fmt::format(" is longer than {} bytes, the most a backup carries back", limit);
  const std::string cut_short = " holds a NUL byte, and a connection would take only what comes before it";
  const auto nul_in = [](const std::string& before, const std::string& after) { return before + '\0' + after; };
  const Case cases[] = {
      {"name", {{"name", too_long}}, {{"name", too_long}}, "the name" + over},
      {"host", {{"host", too_long}}, nullptr, "the host" + over},
      {"user name", {{"username", too_long}}, nullptr, "the user name" + over},
      {"key path", {{"keyPath", too_long}}, nullptr, "the key path" + over},
      {"start-up command", {{"startupCmd", too_long}}, nullptr, "the start-up command" + over},
      {"encoding", {{"encoding", too_long}}, nullptr, "the encoding" + over},
      // The tags travel as the JSON text of their list.
      {"tags", {{"tags", {longest.substr(3)}}}, nullptr, "the tags" + over},
      {"bastion", {{"proxyId", too_long}}, nullptr, "the bastion" + over},
      {"group", {{"groupId", too_long}}, nullptr, "the group" + over},
      {"parent group", nullptr, {{"name", "g"}, {"parentId", too_long}}, "the parent group" + over},
      {"colour", nullptr, {{"name", "g"}, {"color", too_long}}, "the colour" + over},
      {"icon", nullptr, {{"name", "g"}, {"icon", too_long}}, "the icon" + over},
      {"port", {{"port", 65536}}, nullptr, "the port 65536 is outside 0-65535"},
      {"negative port", {{"port", -1}}, nullptr, "the port -1 is outside 0-65535"},
      // The catalogue would show what follows the NUL; a connection would not use it.
      {"a NUL in the host", {{"host", nul_in("127.0.0.1", "evil.example")}}, nullptr, "the host" + cut_short},
      {"a NUL in the user name", {{"username", nul_in("probe-pw", "root")}}, nullptr, "the user name" + cut_short},
      {"a NUL in the key path", {{"keyPath", nul_in("/home/u/.ssh/id_ed25519", ".pub")}}, nullptr,
       "the key path" + cut_short},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (!c.server_fields.is_null()) {
      // Refused before anything is kept: the password given with it goes nowhere either.
      json fields = c.server_fields;
      fields["password"] = "secret";
      auto created = call("server_create", {{"input", server("x", fields)}});
      EXPECT_FALSE(created.ok);
      EXPECT_EQ(short_text(created.body), c.error);
      auto updated = call("server_update", {{"id", id}, {"input", server("x", fields)}});
      EXPECT_FALSE(updated.ok);
      EXPECT_EQ(short_text(updated.body), c.error);
      EXPECT_EQ(secret(storage::ssh_password_key(id)), "<none>");
    }
    if (!c.group_input.is_null()) {
      auto created = call("group_create", {{"input", c.group_input}});
      EXPECT_FALSE(created.ok);
      EXPECT_EQ(short_text(created.body), c.error);
      auto updated = call("group_update", {{"id", group}, {"input", c.group_input}});
      EXPECT_FALSE(updated.ok);
      EXPECT_EQ(short_text(updated.body), c.error);
    }
  }
  // Compared whole but not printed: every field holds a megabyte.
  EXPECT_TRUE(ok("server_list") == stored) << "the server as it was";
  EXPECT_TRUE(ok("group_list") == groups) << "the group as it was";
}

TEST_F(Catalogue, UnreadableRowsAreLeftOutOfTheList) {
  create("good");
  sql("INSERT INTO servers (id, name, host, username, auth_type, password_enc, created_at, updated_at) "
      "VALUES ('t', 'text in legacy column', 'h', 'u', 'password', 'plain', 'x', 'x'), "
      "('big', 'port too large', 'h', 'u', 'password', NULL, 'x', 'x')");
  sql("UPDATE servers SET port = 4294967296 WHERE id = 'big'");
  json listed = ok("server_list");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["name"], "good");
}

TEST_F(Catalogue, RowColumnsReadLeniently) {
  struct ColumnCase {
    const char* tags;  // nullptr: NULL
    const char* auth_type;
    json tags_read;
    const char* auth_read;
  };
  const ColumnCase cases[] = {
      {nullptr, "key", json::array(), "key"},
      {"", "password", json::array(), "password"},
      {"not json", "", json::array(), "password"},
      {"[1,2]", "KEY", json::array(), "password"},
      {R"({"a":"b"})", "Key", json::array(), "password"},
      {R"(["a"] x)", "key", json::array(), "key"},
      {R"([ "a" , "b" ])", "key", json{"a", "b"}, "key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tags ? c.tags : "NULL");
    sql("DELETE FROM servers");
    sql("INSERT INTO servers (id, name, host, username, auth_type, tags, created_at, updated_at) "
        "VALUES ('s', 'n', 'h', 'u', ?1, ?2, 'x', 'x')",
        {c.auth_type, c.tags ? storage::Param(c.tags) : storage::Param(nullptr)});
    json listed = ok("server_list");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["tags"], c.tags_read);
    EXPECT_EQ(listed[0]["authType"], c.auth_read);
  }
}

TEST_F(Catalogue, LegacyCredentialColumnsAreReadWhenTheStoreHasNothing) {
  const std::string id = create("legacy");
  const std::string plain = "plain-pw";
  sql("UPDATE servers SET password_enc = ?1 WHERE id = ?2",
      {storage::Blob(plain.begin(), plain.end()), id});
  EXPECT_EQ(ok("server_get_credentials", {{"id", id}})["password"], "plain-pw");

  state::MasterKey key{};
  key.fill(7);
  const std::string pass = "sealed-pp";
  auto sealed = storage::encrypt(storage::ByteView(key), storage::ByteView(
                                                              reinterpret_cast<const std::uint8_t*>(pass.data()),
                                                              pass.size()));
  ASSERT_TRUE(sealed.ok());
  sql("UPDATE servers SET passphrase_enc = ?1 WHERE id = ?2", {sealed.value(), id});
  app_.state().set_master_key(key);
  // The plain value does not open under the key; the sealed one does.
  EXPECT_EQ(ok("server_get_credentials", {{"id", id}}),
            (json{{"password", ""}, {"passphrase", "sealed-pp"}, {"privateKey", ""}}));

  // A password in the store wins and the legacy columns are not read.
  ASSERT_EQ(storage::secret_set(storage::ssh_password_key(id), "stored"), storage::Written::ToStore);
  EXPECT_EQ(ok("server_get_credentials", {{"id", id}})["passphrase"], "");

  // Text where bytes belong is a database error.
  ASSERT_EQ(storage::secrets_delete({storage::ssh_password_key(id)}), storage::Written::ToStore);
  sql("UPDATE servers SET password_enc = 'text' WHERE id = ?1", {id});
  auto answer = call("server_get_credentials", {{"id", id}});
  EXPECT_FALSE(answer.ok);
  EXPECT_TRUE(answer.body.starts_with("SQLite error: ")) << answer.body;
}

std::string file_bytes(const std::filesystem::path& dir) {
  std::string all;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.path().filename().string().starts_with("pelorn.db")) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    all.append(std::istreambuf_iterator<char>(in), {});
  }
  return all;
}

TEST_F(Catalogue, PastedKeyTextLivesInTheStoreNotInTheDatabase) {
  const std::string id = create("keyed", {{"authType", "key"}, {"keyPath", kKeyText}, {"passphrase", "pp"}});
  const std::string reference = storage::ssh_private_key_key(id);
  EXPECT_EQ(row(id)["key_path"], reference);
  EXPECT_EQ(ok("server_list")[0]["keyPath"], reference);
  EXPECT_EQ(file_bytes(app_.data_dir()).find("b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAE"), std::string::npos);
  EXPECT_EQ(ok("server_get_credentials", {{"id", id}})["privateKey"], kKeyText);
  EXPECT_EQ(storage::server_key_material(id, reference).value(), std::optional<std::string>(kKeyText));
  // Another server's reference is a plain (missing) path, not a way to its key.
  EXPECT_EQ(storage::server_key_material("other", reference).value(), std::optional<std::string>(reference));

  // The edit form sends back the reference when it could not fetch the text: the key stays.
  ok("server_update", {{"id", id}, {"input", server("keyed", {{"authType", "key"}, {"keyPath", reference}})}});
  EXPECT_EQ(secret(reference), kKeyText);
  // Choosing a key file instead drops the stored text.
  ok("server_update", {{"id", id}, {"input", server("keyed", {{"authType", "key"}, {"keyPath", "/home/u/.ssh/id"}})}});
  EXPECT_EQ(row(id)["key_path"], "/home/u/.ssh/id");
  EXPECT_EQ(secret(reference), "<none>");

  // Rows written before keep working: the page sees the reference, editing and connecting the text.
  sql("UPDATE servers SET key_path = ?1 WHERE id = ?2", {kKeyText, id});
  EXPECT_EQ(ok("server_list")[0]["keyPath"], reference);
  EXPECT_EQ(ok("server_get_credentials", {{"id", id}})["privateKey"], kKeyText);
  EXPECT_EQ(storage::server_key_material(id, std::string(kKeyText)).value(), std::optional<std::string>(kKeyText));
  ok("server_update", {{"id", id}, {"input", server("keyed", {{"authType", "key"}, {"keyPath", reference}})}});
  EXPECT_EQ(row(id)["key_path"], kKeyText);

  ok("server_delete", {{"id", id}});
  EXPECT_EQ(secret(reference), "<none>");
}

// A keyring that stops taking writes during the run: a password and pasted key text alike are
// kept for the run (the save answers, the credentials come back, the row names them), the store
// counts as failing, and its entry takes both once a check finds it working again.
TEST_F(Catalogue, WhatTheStoreRefusesIsKeptForTheRunWhetherPasswordOrKey) {
  auto keyring = test::install_fake_credential_store();
  ASSERT_TRUE(storage::keychain_available());
  keyring->set_fail_writes(true);
  const std::string id = create("k", {{"authType", "key"}, {"keyPath", kKeyText}, {"password", "pw"}});
  EXPECT_EQ(ok("server_get_credentials", {{"id", id}}),
            (json{{"password", "pw"}, {"passphrase", ""}, {"privateKey", kKeyText}}));
  EXPECT_EQ(row(id)["password_keychain_id"], storage::ssh_password_key(id));
  EXPECT_EQ(row(id)["key_path"], storage::ssh_private_key_key(id));
  EXPECT_EQ(storage::store_status().state, storage::StoreState::Failing);
  EXPECT_EQ(keyring->store_entry(), "{}");

  keyring->set_fail_writes(false);
  ASSERT_TRUE(storage::recheck_store().working());
  EXPECT_EQ(json::parse(*keyring->store_entry()),
            (json{{storage::ssh_password_key(id), "pw"}, {storage::ssh_private_key_key(id), kKeyText}}));
}

// A path is kept as meant: without the spaces around it or the line feed an Enter left; a public
// key's line is key text, answered for what it is when a login reads it.
TEST_F(Catalogue, AKeyFieldPathIsKeptTrimmedAndAPublicKeyLineAsText) {
  const std::string typed = create("typed", {{"authType", "key"}, {"keyPath", " ~/keys/id_ed25519\n"}});
  EXPECT_EQ(row(typed)["key_path"], "~/keys/id_ed25519");
  const std::string line = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIE6g me@host";
  const std::string pasted = create("pasted", {{"authType", "key"}, {"keyPath", line}});
  EXPECT_EQ(row(pasted)["key_path"], storage::ssh_private_key_key(pasted));
  EXPECT_EQ(secret(storage::ssh_private_key_key(pasted)), line);
}

TEST(KeyField, TellsKeyTextFromPaths) {
  EXPECT_TRUE(storage::is_private_key_text("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIE6g me@host\n"));
  EXPECT_TRUE(storage::is_private_key_text("---- BEGIN SSH2 PUBLIC KEY ----\nAAAAB3Nza\n"));
  EXPECT_FALSE(storage::is_private_key_text("~/keys/id_ed25519\n"));
  EXPECT_FALSE(storage::is_private_key_text("  /home/u/.ssh/id_rsa \r\n"));
  EXPECT_FALSE(storage::is_private_key_text("ssh-keys/id"));
  EXPECT_EQ(storage::key_field_path(" \t~/keys/id_ed25519\r\n"), "~/keys/id_ed25519");
  EXPECT_TRUE(storage::is_private_key_text(kKeyText));
  EXPECT_TRUE(storage::is_private_key_text("  -----BEGIN RSA PRIVATE KEY----- abc"));
  EXPECT_TRUE(storage::is_private_key_text("PuTTY-User-Key-File-3: ssh-ed25519"));
  EXPECT_FALSE(storage::is_private_key_text("/home/u/.ssh/id_ed25519"));
  EXPECT_FALSE(storage::is_private_key_text("C:\\keys\\id.ppk"));
  EXPECT_FALSE(storage::is_private_key_text("/home/u/my\tkeys/id"));
  EXPECT_FALSE(storage::is_private_key_text(""));
  // A key in a binary form, as the file picker reads it: it must not be kept or shown as a path,
  // even when none of its bytes ends a line.
  using namespace std::string_view_literals;
  EXPECT_TRUE(storage::is_private_key_text("\0\0\0\x0bssh-ed25519\0\0\0 secret"sv));
  EXPECT_TRUE(storage::is_private_key_text("abc\x7f"));
}

}  // namespace
}  // namespace pelorn::commands
