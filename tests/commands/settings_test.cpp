#include "commands/settings.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "bridge/command_table.hpp"
#include "support/fake_app_handle.hpp"
#include "support/test_db.hpp"

namespace pelorn::commands {
namespace {

using nlohmann::json;

class SettingsCommands : public ::testing::Test {
 protected:
  // Through the registered table, as the page reaches them.
  bridge::Answer call(std::string_view command, const std::string& args = "{}") {
    auto parsed = bridge::parse_json(args);
    EXPECT_TRUE(parsed.ok());
    bridge::Answer answer = bridge::Answer::failure("no answer");
    const bool known = bridge::invoke_handler(bridge::command_table(), {app_.state(), handle_}, command,
                                              std::move(parsed).value(), [&](bridge::Answer a) { answer = std::move(a); });
    EXPECT_TRUE(known) << command;
    return answer;
  }
  std::string ok(std::string_view command, const std::string& args = "{}") {
    auto answer = call(command, args);
    EXPECT_TRUE(answer.ok) << command << ": " << answer.body;
    return answer.body;
  }
  void set(const std::string& key, const std::string& value) {
    EXPECT_EQ(ok("settings_set", json({{"key", key}, {"value", value}}).dump()), "null");
  }
  std::string updated_at(const std::string& key) {
    auto lock = app_.state().lock_db();
    auto time = lock.db().query_one("SELECT updated_at FROM settings WHERE key = ?1", {key},
                                    [](const storage::Row& r) { return r.text(0); });
    return time ? *time : time.error().text();
  }
  void exec(const char* sql) {
    auto lock = app_.state().lock_db();
    ASSERT_TRUE(lock.db().exec_batch(sql).ok()) << sql;
  }

  test::TestAppState app_;
  test::FakeAppHandle handle_;
};

TEST_F(SettingsCommands, SetGetDeleteOneKey) {
  EXPECT_EQ(ok("settings_get", R"({"key":"theme"})"), "null");
  set("theme", "dark");
  const std::string first_time = updated_at("theme");
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  set("theme", "light");
  EXPECT_EQ(ok("settings_get", R"({"key":"theme"})"), R"("light")");
  EXPECT_NE(updated_at("theme"), first_time);
  EXPECT_EQ(ok("settings_get_all"), R"([{"key":"theme","value":"light"}])");

  set("fontFamily", "");  // the empty text is a value, not an absence
  EXPECT_EQ(ok("settings_get", R"({"key":"fontFamily"})"), R"("")");

  EXPECT_EQ(ok("settings_delete", R"({"key":"theme"})"), "null");
  EXPECT_EQ(ok("settings_get", R"({"key":"theme"})"), "null");
  EXPECT_EQ(ok("settings_delete", R"({"key":"never-written"})"), "null");
}

TEST_F(SettingsCommands, GetAllListsEveryRowByTheBytesOfItsKey) {
  const char* kKeys[] = {"theme", "master_verify", "Zoom", "cursorBlink", "local_models_catalog_version",
                         "app_version", "fontSize", "keychain_verified_at", "scrollbackLines", "cursorStyle",
                         "language", "master_salt", "fontFamily"};
  for (const char* key : kKeys) set(key, std::string("v-") + key);
  // A row whose value is not text (written by something else) is left out of the list.
  exec("INSERT INTO settings (key, value, updated_at) VALUES ('blob', x'00ff', 't')");

  json expected = json::array();
  for (const char* key : {"Zoom", "app_version", "cursorBlink", "cursorStyle", "fontFamily", "fontSize",
                          "keychain_verified_at", "language", "local_models_catalog_version", "master_salt",
                          "master_verify", "scrollbackLines", "theme"})
    expected.push_back({{"key", key}, {"value", std::string("v-") + key}});
  EXPECT_EQ(ok("settings_get_all"), expected.dump());
}

TEST_F(SettingsCommands, DatabaseAndArgumentFailuresAnswerTheirText) {
  struct Case {
    const char* command;
    const char* args;
    const char* error;
  };
  const Case kArgCases[] = {
      {"settings_set", R"({"key":"k","value":5})",
       "invalid args `value` for command `settings_set`: invalid type: integer `5`, expected a string"},
      {"settings_get", R"({})",
       "invalid args `key` for command `settings_get`: command settings_get missing required key key"},
  };
  for (const auto& c : kArgCases) {
    SCOPED_TRACE(c.command);
    auto answer = call(c.command, c.args);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.body, c.error);
  }
  EXPECT_EQ(ok("settings_get_all"), "[]");

  // A failure while stepping through the rows is an error, not a shorter list.
  exec("DROP TABLE settings; CREATE VIEW settings AS SELECT 'a' AS key, 'x' AS value "
       "UNION ALL SELECT 'b', abs(-9223372036854775807 - 1)");
  auto all = call("settings_get_all");
  EXPECT_FALSE(all.ok);
  EXPECT_EQ(all.body, "SQLite error: integer overflow");

  exec("DROP VIEW settings");
  const Case kDbCases[] = {
      {"settings_get", R"({"key":"k"})", "SQLite error: no such table: settings"},
      {"settings_get_all", "{}", "SQLite error: no such table: settings"},
      {"settings_set", R"({"key":"k","value":"v"})", "SQLite error: no such table: settings"},
      {"settings_delete", R"({"key":"k"})", "SQLite error: no such table: settings"},
  };
  for (const auto& c : kDbCases) {
    SCOPED_TRACE(c.command);
    auto answer = call(c.command, c.args);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.body, c.error);
  }
}

}  // namespace
}  // namespace pelorn::commands
