/*
 * Exercises the way a configuration travels: rows are written out as JSON, a payload's shape is
 * checked, its groups and servers are merged into a database, and the file around it is written
 * and read in pieces. Most import tests build a payload, run `import_records` on a fresh database,
 * then compare the counts, the notes and the rows read back by SQL. Groups are handled before
 * servers, because whether a server can be stored may depend on what became of its group. Tests
 * that watch notes pass a callback through which the import does its database work in turns, each
 * inside a transaction.
 */
#include "storage/config_export.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string>

#include "support/temp_dir.hpp"
#include "support/test_db.hpp"
#include "util/gzip.hpp"

namespace pelorn::storage {
namespace {

// A failed export is recorded but does not stop the test; the caller then compares whatever the
// writer holds.
std::string query_json(Db& db, std::string_view sql) {
  bridge::JsonWriter w;
  auto r = export_query_json(db, sql, w);
  EXPECT_TRUE(r.ok()) << r.error().text();
  return std::move(w).str();
}

// ASSERT leaves only this helper, so after a failed statement the calling test goes on with the
// failure recorded.
void exec(Db& db, std::string_view sql, Params params = {}) {
  auto r = db.execute(sql, params);
  ASSERT_TRUE(r.ok()) << r.error().text();
}

// Byte order puts `B` (0x42) before `a` (0x61), and names differing only in case are two members.
// 9e999 overflows to infinity and so becomes null. In the broken text the byte FF turns into
// U+FFFD, written EF BF BD, and the A after it survives. The expected literal is split before that
// A because a hex escape takes in every hex digit that follows it.
TEST(ExportQueryJson, MembersInByteOrderWithTheirStoredKinds) {
  test::TestDatabase t;
  exec(t.db(), "INSERT INTO settings (key, value, updated_at) VALUES ('theme', 'dark \"x\"', 't')");
  EXPECT_EQ(query_json(t.db(), "SELECT * FROM settings"),
            R"([{"key":"theme","updated_at":"t","value":"dark \"x\""}])");

  // The later of two equal names wins; BLOBs, NULL and non-finite numbers are null; broken UTF-8
  // in a text is replaced, never passed on.
  EXPECT_EQ(query_json(t.db(), "SELECT 1 AS b, 2.5 AS a, 'é' AS c, X'00' AS d, NULL AS e, 9e999 AS f, "
                               "CAST(X'FF41' AS TEXT) AS g, 3 AS b, -7 AS B"),
            "[{\"B\":-7,\"a\":2.5,\"b\":3,\"c\":\"\xC3\xA9\",\"d\":null,\"e\":null,\"f\":null,\"g\":\"\xEF\xBF\xBD"
            "A\"}]");
  // A table without rows is an empty array, not null and not an empty text.
  EXPECT_EQ(query_json(t.db(), "SELECT * FROM groups"), "[]");

  // Called directly because `query_json` would report the expected error as a failure.
  bridge::JsonWriter w;
  EXPECT_EQ(export_query_json(t.db(), "SELECT * FROM no_such_table", w).error().text(),
            "SQLite error: no such table: no_such_table");
}

TEST(ExportPayloadJson, FourTablesInOrderWithoutSecrets) {
  test::TestDatabase t;
  exec(t.db(), "INSERT INTO groups (id, name, created_at, updated_at) VALUES ('g', 'G', 't', 't')");
  exec(t.db(),
       "INSERT INTO servers (id, name, host, username, auth_type, password_enc, password_keychain_id, group_id, "
       "created_at, updated_at) VALUES ('s', 'S', 'h', 'u', 'password', X'DEADBEEF', 'pelorn:s', 'g', 't', 't')");
  exec(t.db(), "INSERT INTO port_forwards (id, server_id, forward_type, local_port, created_at) "
               "VALUES ('f', 's', 'local', 8080, 't')");
  exec(t.db(), "INSERT INTO ai_providers (id, name, provider_type, model, created_at, updated_at) "
               "VALUES ('a', 'a', 'openai', 'm', 't', 't')");
  auto text = export_payload_json(t.db());
  ASSERT_TRUE(text.ok());
  // The payload is written without whitespace. This check works because none of the values
  // inserted above holds a space or a newline.
  EXPECT_EQ(text->find_first_of(" \n"), std::string::npos);

  // The ordered variant keeps the members as the text has them; plain nlohmann::json would sort
  // them by name and hide a wrong order.
  const auto payload = nlohmann::ordered_json::parse(*text);
  std::vector<std::string> members;
  for (const auto& [name, _] : payload.items()) members.push_back(name);
  EXPECT_EQ(members, (std::vector<std::string>{"servers", "groups", "portForwards", "settings"}));
  const auto& server = payload["servers"].at(0);
  // A new column in the servers table changes this number.
  EXPECT_EQ(server.size(), 20u) << "every column";
  // The password column holds a BLOB, which the export turns into null, while the text naming the
  // keychain entry is kept. The port was not given in the INSERT, so the 22 below is the column's
  // default.
  EXPECT_TRUE(server["password_enc"].is_null());
  EXPECT_EQ(server["password_keychain_id"], "pelorn:s");
  EXPECT_EQ(server["port"], 22);
  EXPECT_EQ(payload["portForwards"].at(0)["local_port"], 8080);
  EXPECT_EQ(payload["groups"].at(0)["id"], "g");
  EXPECT_EQ(text->find("openai"), std::string::npos) << "AI providers stay out";
}

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Builds a payload that passes the shape check. It always carries a forwarding rule and a `theme`
// setting, so an import that stored either would show up in the test that looks for them.
std::string payload(std::string_view servers, std::string_view groups = "[]") {
  return "{\"servers\":" + std::string(servers) + ",\"groups\":" + std::string(groups) +
         ",\"portForwards\":[{\"id\":\"pf\"}],\"settings\":[{\"key\":\"theme\",\"value\":\"x\"}]}";
}

std::string replicate(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// Gives n array elements without a trailing comma: zeros(3) is `0,0,0`, so the text is 2n-1 bytes
// long. The columns expected for large payloads rest on that.
std::string zeros(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i ? ",0" : "0";
  return out;
}

// The check concerns the four members and their bounds, not what their elements mean: numbers,
// nulls and nested arrays pass here and are judged later by the import.
TEST(CheckExportPayload, ShapeErrorsNameTheMemberAndThePlace) {
  struct Case {
    const char* label;
    std::string json;
    const char* expect;  // "" accepted; otherwise the start of the error text
  };
  // Places are where the reader stands when it notices the fault. A missing member shows at the
  // closing brace, column 45 in the first such case, and a duplicate at the end of its second
  // name, column 23. For one group too many, 12 bytes of opening, 119999 of servers, 12 of
  // `],"groups":[` and 80001 of groups end at 200024; the last number is known to be over only at
  // the next byte, 200025. The 200000 forwarding rules in the accepted case do not count towards
  // the bound.
  const Case cases[] = {
      {"minimal", R"({"servers":[],"groups":[],"portForwards":[],"settings":[]})", ""},
      {"any elements, other members",
       R"({"x":{"servers":1},"servers":[1,"a",[],{"id":{}}],"groups":[null],"portForwards":[[[]]],"settings":[{}]})",
       ""},
      {"missing servers", R"({"groups":[],"portForwards":[],"settings":[]})",
       "missing field `servers` at line 1 column 45"},
      {"missing settings", "{\"servers\":[],\n\"groups\":[],\"portForwards\":[]}",
       "missing field `settings` at line 2 column 30"},
      {"duplicate", R"({"servers":[],"servers":[],"groups":[],"portForwards":[],"settings":[]})",
       "duplicate field `servers` at line 1 column 23"},
      {"member not an array", R"({"servers":{},"groups":[],"portForwards":[],"settings":[]})",
       "invalid type: map, expected a sequence at line 1 column 12"},
      {"member a string", R"({"servers":"x","groups":[],"portForwards":[],"settings":[]})",
       "invalid type: string \"x\", expected a sequence"},
      {"root an array", "[]", "invalid type: sequence, expected struct ExportPayload at line 1 column 1"},
      {"root a number", "5", "invalid type: integer `5`, expected struct ExportPayload"},
      {"not JSON", "{\"servers\":[", "parse error at line 1, column 13"},
      {"trailing text", R"({"servers":[],"groups":[],"portForwards":[],"settings":[]} x)", "parse error"},
      {"empty", "", "parse error"},
      {"100000 groups and servers",
       "{\"servers\":[" + zeros(60000) + "],\"groups\":[" + zeros(40000) + "],\"portForwards\":[" + zeros(200000) +
           "],\"settings\":[]}",
       ""},
      {"one more", "{\"servers\":[" + zeros(60000) + "],\"groups\":[" + zeros(40001) + "],\"portForwards\":[],\"settings\":[]}",
       "too many groups and servers: at most 100000 can be imported at line 1 column 200025"},
      {"deep nesting", "{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}",
       "recursion limit exceeded"},
      // What the reader would otherwise hold whole, however far the text inflates: a text is cut
      // short (its element is skipped), a stretch without a new string or number is refused.
      {"a long text",
       R"({"servers":[],"groups":[],"portForwards":[],"settings":[{"value":")" +
           std::string(3 * kMaxElementTextBytes, 'v') + R"("}]})",
       ""},
      {"a long text cut between whole characters",
       R"({"servers":[],"groups":[],"portForwards":[],"settings":[")" +
           replicate("\xC3\xA9\\ud83d\\ude00\xE2\x82\xAC\\\"", 70000) + R"("]})",
       ""},
      {"a run of spaces",
       "{\"servers\":" + std::string(65536, ' ') + R"([],"groups":[],"portForwards":[],"settings":[]})",
       "more than 65536 bytes without a string or number beginning at line 1 column 65547"},
      {"a long number",
       "{\"servers\":[" + std::string(70000, '1') + R"(],"groups":[],"portForwards":[],"settings":[]})",
       "more than 65536 bytes without a string or number beginning at line 1 column 65549"},
      {"a run of literals",
       R"({"servers":[],"groups":[],"portForwards":[)" + replicate("true,", 20000) + R"(0],"settings":[]})",
       "more than 65536 bytes without a string or number beginning"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The same text read as a file's member inflates it: in pieces of 64 KiB, the larger ones
    // across several, with the same places in the errors.
    const Bytes member = util::gzip_compress(bytes_of(c.json));
    // Both forms must give the same verdict, so neither the cutting into pieces nor a fault lying
    // across two of them may change a message or its place.
    for (const auto& payload : {PayloadText::of(c.json), PayloadText::inflated_from(member)}) {
      SCOPED_TRACE(payload.gzip_member() ? "inflated" : "text");
      auto r = check_export_payload(payload);
      // Acceptance needs its own branch, because an empty expectation would be a prefix of
      // whatever error came back.
      if (std::string_view(c.expect).empty()) {
        EXPECT_TRUE(r.ok()) << r.error();
      } else {
        ASSERT_FALSE(r.ok());
        // rfind with position 0 matches only at the start, so a case may leave out the end of the
        // message, such as the line and column.
        EXPECT_EQ(r.error().rfind(c.expect, 0), 0u) << r.error();
      }
    }
  }
}

// A damaged member must be reported as such, even where its text has a fault of its own that the
// reader meets first. Otherwise the user would be told about the contents of data that cannot be
// relied on.
TEST(CheckExportPayload, AMemberThatDoesNotInflateIsTheFirstFault) {
  const std::string good = R"({"servers":[],"groups":[],"portForwards":[],"settings":[]})";
  // Read undamaged, this text fails with the error for a map where a sequence goes; that message
  // must give way to the checksum's.
  const std::string broken = R"({"servers":{},"groups":[],"portForwards":[],"settings":[]})";
  auto damaged_check = [](std::string_view json) {
    Bytes member = util::gzip_compress(bytes_of(json));
    // Flipping one bit is enough, as the stored checksum then differs from the computed one for
    // certain. The length in the last four bytes stays right, so the error can come only from the
    // CRC.
    member.at(member.size() - 8) ^= 1;  // the first byte of the CRC-32
    return member;
  };
  // Half the member lacks the whole trailer, so the input runs out before any checksum can be
  // compared, and the message is a different one.
  const Bytes cut = [&] {
    Bytes member = util::gzip_compress(bytes_of(good));
    member.resize(member.size() / 2);
    return member;
  }();
  // The reader stops at the text's fault long before the member's end, which is read all the same.
  for (const Bytes& member : {damaged_check(good), damaged_check(broken)})
    EXPECT_EQ(check_export_payload(PayloadText::inflated_from(member)).error(),
              "invalid gzip data: incorrect data check");
  EXPECT_EQ(check_export_payload(PayloadText::inflated_from(cut)).error(),
            "invalid gzip data: the data ends before the end of its member");
}

// Joins the columns with `|` into one text to compare. In SQLite, NULL joined to anything gives
// NULL, hence the ifnull around columns that may be empty. Of the two credential columns only the
// type is shown. For an id that was not stored the error text comes back, so the comparison fails
// and says why.
std::string server_row(Db& db, std::string_view id) {
  auto row = db.query_one(
      "SELECT name || '|' || host || '|' || port || '|' || username || '|' || auth_type || '|' || "
      "ifnull(key_path, 'NULL') || '|' || ifnull(group_id, 'NULL') || '|' || sort_order || '|' || encoding || '|' || "
      "tags || '|' || typeof(password_enc) || '|' || typeof(password_keychain_id) FROM servers WHERE id = ?1",
      {id}, [](const Row& r) { return r.text(0); });
  return row ? *row : row.error().text();
}

// A member that is missing, null or of the wrong type for a text takes its default and does not
// cost the row. For the integer columns only missing and null are forgiven; other kinds are
// refused, as a later test shows.
TEST(ImportRecords, ElementsTakeDefaultsForWhatTheyLack) {
  test::TestDatabase t;
  const std::string json = payload(
      R"([{"id":"full","name":"N","host":"H","port":2222,"username":"me","auth_type":"key","key_path":"/k",)"
      R"("group_id":"g","sort_order":-3,"encoding":"GBK","tags":"[\"a\"]","password_enc":"secret","extra":1},)"
      R"({"id":"bare"},)"
      R"({"id":"odd","name":5,"username":null,"tags":["a"],"port":null,"sort_order":null},)"
      R"({"id":"twice","name":"first","name":{}}])",
      R"([{"id":"g","name":"G","sort_order":2},{"id":"p","parent_id":"g"}])");
  // The shape check is a separate step that comes before the merge, and it lets all of these odd
  // elements through.
  ASSERT_TRUE(check_export_payload(json).ok());
  ImportCounts counts;
  ASSERT_TRUE(import_records(t.db(), json, "skip", counts).ok());
  // Two groups and four servers: the counts put both kinds together.
  EXPECT_EQ(counts.imported, 6u);
  EXPECT_EQ(counts.skipped, 0u);

  struct Expect {
    const char* id;
    const char* row;
  };
  // `full` ends in null|null although the file gave a `password_enc`: a password in the file is
  // not stored, and the unknown member `extra` is ignored. In `twice` the later `name` wins, and
  // as it is an object the name falls back to empty instead of to "first".
  for (const auto& e : {Expect{"full", "N|H|2222|me|key|/k|g|-3|GBK|[\"a\"]|null|null"},
                        Expect{"bare", "||22|root|password|NULL|NULL|0|UTF-8|[]|null|null"},
                        Expect{"odd", "||22|root|password|NULL|NULL|0|UTF-8|[]|null|null"},
                        Expect{"twice", "||22|root|password|NULL|NULL|0|UTF-8|[]|null|null"}}) {
    SCOPED_TRACE(e.id);
    EXPECT_EQ(server_row(t.db(), e.id), e.row);
  }
  auto group = t.db().query_one("SELECT name || color || icon || sort_order || ifnull(parent_id, '-') FROM groups "
                                "WHERE id = 'p'",
                                {}, [](const Row& r) { return r.text(0); });
  // Reads as an empty name, the colour #6366f1, the icon folder, sort order 0 and the parent g.
  EXPECT_EQ(*group, "#6366f1folder0g");
  auto untouched = t.db().query_one("SELECT (SELECT COUNT(*) FROM port_forwards) + (SELECT COUNT(*) FROM settings "
                                    "WHERE key = 'theme')",
                                    {}, [](const Row& r) { return r.int64(0); });
  EXPECT_EQ(*untouched, 0) << "forwarding rules and settings are not imported";
}

TEST(ImportRecords, ConflictsAreSkippedOnlyForExactlySkip) {
  struct Case {
    const char* on_conflict;
    bool replaced;
  };
  // The comparison is exact and case matters: anything but "skip", even the empty text, replaces.
  for (const auto& c : {Case{"skip", false}, Case{"Skip", true}, Case{"overwrite", true}, Case{"", true}}) {
    SCOPED_TRACE(c.on_conflict);
    test::TestDatabase t;
    exec(t.db(), "INSERT INTO groups (id, name, created_at, updated_at) VALUES ('g', 'old', 'created', 'u')");
    exec(t.db(), "INSERT INTO servers (id, name, host, username, auth_type, password_keychain_id, last_connected, "
                 "created_at, updated_at) VALUES ('s', 'old', 'h', 'u', 'password', 'pelorn:s', 'l', 'c', 'u')");
    exec(t.db(), "INSERT INTO port_forwards (id, server_id, forward_type, local_port, created_at) "
                 "VALUES ('f', 's', 'local', 1, 't')");
    // Carries names and little else, so whatever else the replaced rows still hold afterwards must
    // have been there before.
    const std::string json = payload(R"([{"id":"s","name":"new","host":"h"}])", R"([{"id":"g","name":"new"}])");
    ImportCounts counts;
    ASSERT_TRUE(import_records(t.db(), json, c.on_conflict, counts).ok());
    // One group and one server, both either replaced or skipped.
    EXPECT_EQ(counts.imported, c.replaced ? 2u : 0u);
    EXPECT_EQ(counts.skipped, c.replaced ? 0u : 2u);

    // The join without a condition gives a single row because there is one group and one server. A
    // server row deleted and inserted anew would have lost its keychain id and last connection,
    // and these would read `-`; the final two numbers stand for the kept creation time and the one
    // forwarding rule.
    auto state = t.db().query_one(
        "SELECT g.name || '|' || g.created_at || '|' || s.name || '|' || ifnull(s.password_keychain_id, '-') || '|' || "
        "ifnull(s.last_connected, '-') || '|' || (s.created_at = 'c') || '|' || (SELECT COUNT(*) FROM port_forwards) "
        "FROM groups g, servers s",
        {}, [](const Row& r) { return r.text(0); });
    // A replaced row takes the file's fields in place and keeps what the file does not carry: the
    // creation times, the server's credential key, last connection and forwarding rules.
    EXPECT_EQ(*state, c.replaced ? "new|created|new|pelorn:s|l|1|1" : "old|created|old|pelorn:s|l|1|1");
  }
}

// Every note of an import as "kind position what", in the order they came.
struct Notes {
  std::vector<std::string> seen;
  // The callback keeps a pointer to this object, so the Notes must stay in place until the import
  // has returned.
  ElementNote sink() {
    return [this](std::string_view kind, std::size_t position, const std::string& what) {
      seen.push_back(fmt::format("{} {} {}", kind, position, what));
    };
  }
};

// Rows come in the order the statement gives them, so a query that can return several needs an
// ORDER BY. A failed query is recorded and yields an empty list.
std::vector<std::string> texts(Db& db, std::string_view sql) {
  auto rows = db.query_all(sql, {}, [](const Row& row) { return row.text(0); });
  EXPECT_TRUE(rows.ok()) << rows.error().text();
  return rows ? *rows : std::vector<std::string>{};
}

TEST(ImportRecords, RowsTheCatalogueCouldNotReadBackOrConnectToAreSkippedWithTheirReason) {
  test::TestDatabase t;
  // Under a skipped group nothing can be stored, unless the database has a group of its id; it
  // makes no difference which comes first in the file.
  const std::string long_name(kMaxElementTextBytes + 1, 'n');
  // A text of escapes alone is as long to the reader as any other.
  std::string escaped_name;
  // The loop runs one time more than the bound. Each turn adds two bytes to the file but one
  // newline to the text, so the decoded name is a single byte too long.
  for (std::size_t i = 0; i <= kMaxElementTextBytes; ++i) escaped_name += "\\n";
  // The group `sub` stands before its parent `g`, which is refused for its sort order, so the
  // refusal has to reach backwards in the file. `mine` is refused for the same reason but is
  // already in the database, so what belongs under it can still be stored.
  const std::string json = payload(R"([{"id":"a","port":65535},{"id":"b","port":65536},{"id":"c","port":-1},)"
                                   R"({"id":"d","sort_order":-2147483649},{"id":"e","port":"70000"},)"
                                   R"({"id":"in-g","group_id":"g"},{"id":"in-sub","group_id":"sub"},)"
                                   R"({"id":"in-mine","group_id":"mine"},{"id":"long","name":")" +
                                       long_name + R"("},{"id":"escaped","name":")" + escaped_name + R"("},)"
                                   R"({"id":"cut-host","host":"127.0.0.1\u0000evil.example"},)"
                                   R"({"id":"cut-user","username":"probe-pw\u0000root"},)"
                                   R"({"id":"cut-key","key_path":"/home/u/.ssh/id_ed25519\u0000.pub"}])",
                                   R"([{"id":"sub","parent_id":"g"},{"id":"g","sort_order":2147483648},)"
                                   R"({"id":"mine","sort_order":2147483648},{"id":"under-mine","parent_id":"mine"}])");
  ASSERT_TRUE(
      t.db().execute("INSERT INTO groups (id, name, created_at, updated_at) VALUES ('mine', 'm', 't', 't')").ok());
  // Gives the import its database one piece of work at a time, each in a transaction of its own.
  // The import must therefore not count on nothing else happening between two pieces.
  const DbTurns turns = [&](const DbWork& work) { return turn_in_transaction(t.db(), work); };
  Notes notes;
  ImportCounts counts;
  ASSERT_TRUE(import_records(turns, PayloadText::of(json), "skip", counts, notes.sink()).ok());
  EXPECT_EQ(counts.imported, 3u) << "a, and what goes under the stored group";
  // Three groups and eleven servers. The three imported are server a, server in-mine and group
  // under-mine.
  EXPECT_EQ(counts.skipped, 14u);
  // Positions count from 1 within each kind, and notes for groups come before those for servers.
  // Each names the direct cause: in-sub is refused for `sub`, not for the `g` behind it.
  EXPECT_EQ(notes.seen, (std::vector<std::string>{
                            "group 1 not imported: its parent group g was not imported",
                            "group 2 not imported: its sort order 2147483648 does not fit in 32 bits",
                            "group 3 not imported: its sort order 2147483648 does not fit in 32 bits",
                            "server 2 not imported: its port 65536 is outside 0-65535",
                            "server 3 not imported: its port -1 is outside 0-65535",
                            "server 4 not imported: its sort order -2147483649 does not fit in 32 bits",
                            "server 5 not imported: its port \"70000\" is not an integer",
                            "server 6 not imported: its group g was not imported",
                            "server 7 not imported: its group sub was not imported",
                            "server 9 not imported: its name is longer than 1048576 bytes",
                            "server 10 not imported: its name is longer than 1048576 bytes",
                            "server 11 not imported: its host holds a NUL byte, and a connection would take only "
                            "what comes before it",
                            "server 12 not imported: its user name holds a NUL byte, and a connection would take "
                            "only what comes before it",
                            "server 13 not imported: its key path holds a NUL byte, and a connection would take "
                            "only what comes before it",
                        }));
  EXPECT_EQ(texts(t.db(), "SELECT id || ':' || port FROM servers ORDER BY 1"),
            (std::vector<std::string>{"a:65535", "in-mine:22"}));
  // The stored `mine` keeps its name m, as the file's version of it was refused.
  EXPECT_EQ(texts(t.db(), "SELECT id || ':' || name || ':' || ifnull(parent_id, '-') FROM groups ORDER BY 1"),
            (std::vector<std::string>{"mine:m:-", "under-mine::mine"}));
}

// Integers are judged by how they are written, not by their value: 2222.0 and 2.5e3 are whole
// numbers and still refused. 18446744073709551615 is written as an integer, so it fails on its
// range instead. An id that is empty or not a text counts as no id at all.
TEST(ImportRecords, ElementsThatAreNoRowsOrHoldNoIntegerWhereOneGoesAreSkipped) {
  const std::string json = payload(
      R"([1,"x",null,[],true,{},{"id":7},{"id":""},{"name":"no id"},)"
      R"({"id":"float","port":2222.0},{"id":"text","port":"2222"},{"id":"exponent","port":2.5e3},)"
      R"({"id":"huge","port":1e20},{"id":"beyond","port":18446744073709551615},{"id":"bool","port":true},)"
      R"({"id":"list","port":[22]},{"id":"fraction","sort_order":1.5},)"
      R"({"id":"long text","port":"2222 and a text far longer than a note quotes"},)"
      R"({"id":"absent","port":null,"sort_order":null}])",
      R"([2,{},{"id":"g","sort_order":"1"},{"id":"ok"}])");
  test::TestDatabase t;
  const DbTurns turns = [&](const DbWork& work) { return turn_in_transaction(t.db(), work); };
  Notes notes;
  ImportCounts counts;
  ASSERT_TRUE(import_records(turns, PayloadText::of(json), "overwrite", counts, notes.sink()).ok());
  EXPECT_EQ(counts.imported, 2u);
  // Three groups and eighteen servers; the two imported are group ok and server absent.
  EXPECT_EQ(counts.skipped, 21u);
  // Notes quote a number as the file has it, show an array as […], and cut a long text after 32
  // characters, so a note stays short whatever the file holds.
  EXPECT_EQ(notes.seen, (std::vector<std::string>{
                            "group 1 not imported: it is 2, not an object",
                            "group 2 not imported: it has no id",
                            "group 3 not imported: its sort order \"1\" is not an integer",
                            "server 1 not imported: it is 1, not an object",
                            "server 2 not imported: it is \"x\", not an object",
                            "server 3 not imported: it is null, not an object",
                            "server 4 not imported: it is […], not an object",
                            "server 5 not imported: it is true, not an object",
                            "server 6 not imported: it has no id",
                            "server 7 not imported: it has no id",
                            "server 8 not imported: it has no id",
                            "server 9 not imported: it has no id",
                            "server 10 not imported: its port 2222.0 is not an integer",
                            "server 11 not imported: its port \"2222\" is not an integer",
                            "server 12 not imported: its port 2.5e3 is not an integer",
                            "server 13 not imported: its port 1e20 is not an integer",
                            "server 14 not imported: its port 18446744073709551615 is outside 0-65535",
                            "server 15 not imported: its port true is not an integer",
                            "server 16 not imported: its port […] is not an integer",
                            "server 17 not imported: its sort order 1.5 is not an integer",
                            "server 18 not imported: its port \"2222 and a text far longer than \"… is not an integer",
                        }));
  // Null in an integer column stands for a missing member, hence port 22 and sort order 0.
  EXPECT_EQ(texts(t.db(), "SELECT id || ':' || port || ':' || sort_order FROM servers"),
            std::vector<std::string>{"absent:22:0"});
  EXPECT_EQ(texts(t.db(), "SELECT id FROM groups"), std::vector<std::string>{"ok"});
}

// A missing bastion costs a server only its link, whereas a group that was refused costs the
// server itself. The notes tell apart a bastion found nowhere and one that the file has but the
// import refused.
TEST(ImportRecords, ABastionThatWillNotBeThereIsLeftOutOfTheRow) {
  test::TestDatabase t;
  exec(t.db(), "INSERT INTO servers (id, name, host, username, auth_type, created_at, updated_at) "
               "VALUES ('mine', 'm', 'h', 'u', 'password', 't', 't')");
  // `via-later` names a server that comes last in the file, so a link cannot be judged from the
  // rows read so far. `via-in-bad` needs two steps: the group bad is refused, so in-bad is
  // refused, so the link to it is dropped.
  const std::string json = payload(
      R"([{"id":"direct"},{"id":"via-later","proxy_id":"later"},{"id":"via-mine","proxy_id":"mine"},)"
      R"({"id":"via-gone","proxy_id":"gone"},{"id":"via-skipped","proxy_id":"skipped"},{"id":"skipped","port":-1},)"
      R"({"id":"in-bad","group_id":"bad"},{"id":"via-in-bad","proxy_id":"in-bad"},{"id":"later"}])",
      R"([{"id":"bad","sort_order":2147483648}])");
  const DbTurns turns = [&](const DbWork& work) { return turn_in_transaction(t.db(), work); };
  Notes notes;
  ImportCounts counts;
  ASSERT_TRUE(import_records(turns, PayloadText::of(json), "skip", counts, notes.sink()).ok());
  EXPECT_EQ(counts.imported, 7u);
  // The group bad and the servers skipped and in-bad. The three servers that lost their bastion
  // count as imported.
  EXPECT_EQ(counts.skipped, 3u);
  EXPECT_EQ(notes.seen, (std::vector<std::string>{
                            "group 1 not imported: its sort order 2147483648 does not fit in 32 bits",
                            "server 4 imported without a bastion: its bastion gone is in neither the file nor the "
                            "database",
                            "server 5 imported without a bastion: its bastion skipped was not imported",
                            "server 6 not imported: its port -1 is outside 0-65535",
                            "server 7 not imported: its group bad was not imported",
                            "server 8 imported without a bastion: its bastion in-bad was not imported",
                        }));
  EXPECT_EQ(texts(t.db(), "SELECT id || '>' || ifnull(proxy_id, '-') FROM servers ORDER BY 1"),
            (std::vector<std::string>{"direct>-", "later>-", "mine>-", "via-gone>-", "via-in-bad>-", "via-later>later",
                                      "via-mine>mine", "via-skipped>-"}));
}

// The bound is on the decoded UTF-8 bytes. An escaped euro sign takes six bytes in the file but
// three in the text, so a name may fill twice the bound in the file and still fit.
TEST(ImportRecords, ATextIsAsLongAsItsOwnBytesHoweverItIsWritten) {
  struct Case {
    const char* label;
    std::string written;  // one character as the file writes it
    std::size_t bytes;    // of that character in the text
  };
  const Case cases[] = {
      {"plain", "n", 1},
      {"two bytes of UTF-8", "é", 2},
      {"an escaped quote", "\\\"", 1},
      {"an escape of two bytes", "\\u00e9", 2},
      {"an escape of three bytes", "\\u20ac", 3},
      {"a surrogate pair", "\\ud83d\\ude00", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    test::TestDatabase t;
    // As many characters as the bound holds, and one more.
    const std::string longest = replicate(c.written, kMaxElementTextBytes / c.bytes);
    // Two servers differ by one character in the name, which is just what takes the second over
    // the bound.
    const std::string json =
        payload(R"([{"id":"longest","name":")" + longest + R"("},{"id":"past","name":")" + longest + c.written + R"("}])");
    ImportCounts counts;
    ASSERT_TRUE(import_records(t.db(), json, "skip", counts).ok());
    EXPECT_EQ(counts.imported, 1u);
    EXPECT_EQ(counts.skipped, 1u);
    // The cast to BLOB makes length count bytes, since for a text it counts characters. The bound
    // need not be a multiple of the character: 1048576 / 3 is 349525, so the longest name of euro
    // signs has 1048575 bytes, and one more sign makes 1048578.
    EXPECT_EQ(texts(t.db(), "SELECT id || ':' || length(CAST(name AS BLOB)) FROM servers"),
              std::vector<std::string>{fmt::format("longest:{}", kMaxElementTextBytes / c.bytes * c.bytes)});
  }
}

// No group here is lost over its parent: a link that leads nowhere or into a loop is dropped, and
// the group is kept at the top level.
TEST(ImportRecords, ParentsInAnyOrderNowhereOrInALoop) {
  test::TestDatabase t;
  // Stored: d under e. The file puts e under d, which would close a loop with the stored link.
  ASSERT_TRUE(t.db().execute("INSERT INTO groups (id, name, parent_id, created_at, updated_at) VALUES "
                             "('e', 'E', NULL, 't', 't'), ('d', 'D', 'e', 't', 't')")
                  .ok());
  // In the ring a, b, c the links a>b and b>c are written first, so c>a is the one that would
  // close it. For `e` the loop runs through a stored row: d is already under e, so e cannot go
  // under d.
  const std::string json = payload(
      R"([{"id":"s1","group_id":"deep"},{"id":"s2","group_id":"nowhere"},{"id":"s3","group_id":"c"},)"
      R"({"id":"s4","proxy_id":"s5"},{"id":"s5","proxy_id":"gone"}])",
      R"([{"id":"deep","parent_id":"child"},{"id":"child","parent_id":"parent"},{"id":"parent"},)"
      R"({"id":"lost","parent_id":"nowhere"},{"id":"self","parent_id":"self"},)"
      R"({"id":"a","parent_id":"b"},{"id":"b","parent_id":"c"},{"id":"c","parent_id":"a"},)"
      R"({"id":"e","name":"E2","parent_id":"d"},{"id":"under-d","parent_id":"d"}])");
  const DbTurns turns = [&](const DbWork& work) { return turn_in_transaction(t.db(), work); };
  Notes notes;
  ImportCounts counts;
  ASSERT_TRUE(import_records(turns, PayloadText::of(json), "overwrite", counts, notes.sink()).ok());
  // Ten groups and five servers; an element that loses a link still counts as imported.
  EXPECT_EQ(counts.imported, 15u);
  EXPECT_EQ(counts.skipped, 0u);
  // The link that would close a loop is the one left out, in the file's order.
  EXPECT_EQ(notes.seen, (std::vector<std::string>{
                            "group 4 imported at the top level: its parent group nowhere is in neither the file nor "
                            "the database",
                            "group 5 imported at the top level: its parent group self is the group itself or one of "
                            "its subgroups",
                            "group 8 imported at the top level: its parent group a is the group itself or one of its "
                            "subgroups",
                            "group 9 imported at the top level: its parent group d is the group itself or one of its "
                            "subgroups",
                            "server 2 imported without a group: its group nowhere is in neither the file nor the "
                            "database",
                            "server 5 imported without a bastion: its bastion gone is in neither the file nor the "
                            "database",
                        }));
  // The row for d was not in the file, and it keeps its stored parent e.
  EXPECT_EQ(texts(t.db(), "SELECT id || '>' || ifnull(parent_id, '-') FROM groups ORDER BY 1"),
            (std::vector<std::string>{"a>b", "b>c", "c>-", "child>parent", "d>e", "deep>child", "e>-", "lost>-",
                                      "parent>-", "self>-", "under-d>d"}));
  EXPECT_EQ(texts(t.db(), "SELECT id || '>' || ifnull(group_id, '-') || '>' || ifnull(proxy_id, '-') FROM servers "
                          "ORDER BY 1"),
            (std::vector<std::string>{"s1>deep>-", "s2>->-", "s3>c>-", "s4>->s5", "s5>->-"}));
}

TEST(ImportRecords, ALinkIsJudgedAgainstTheLinksAsTheyStandWhenItIsWritten) {
  // Stored: x, with y under it, and z. The file: more groups under z than one batch links, then n
  // under y and x under y (which, as the import begins, would close a loop). Once the linking has
  // begun, the window makes `change` between two turns, through the import's own connection or
  // another one.
  constexpr int kFirst = 300;
  // `links` is how the groups other than the f- ones must stand at the end, as "id>parent" with
  // `-` for the top level. `notes` lists what the import must report, and is empty where both
  // links could be written.
  struct Case {
    const char* label;
    const char* change;
    std::vector<std::string> links;
    std::vector<std::string> notes;
  };
  const std::string loop = "its parent group y is the group itself or one of its subgroups";
  // The f- groups take positions 1 to 300, which makes n number 301 and x number 302.
  const std::string n = fmt::format("group {}", kFirst + 1), x = fmt::format("group {}", kFirst + 2);
  // In the first case y is under n by the time n>y is tried, so that link would loop and n stays
  // at the top; x>y is then fine, as y leads to n and no further. In the third, n>y is written
  // over the move to z, because y leads to x and not to n, but x>y still meets the stored y>x. In
  // the fourth neither link meets a loop, since y has left x for z.
  const Case cases[] = {
      {"y put under n, which is at the top level",
       "UPDATE groups SET parent_id = 'n' WHERE id = 'y'",
       {"n>-", "x>y", "y>n", "z>-"},
       {n + " imported at the top level: " + loop}},
      {"n moved under z, and y under n",
       "UPDATE groups SET parent_id = 'z' WHERE id = 'n'; UPDATE groups SET parent_id = 'n' WHERE id = 'y'",
       {"n>z", "x>y", "y>n", "z>-"},
       {n + " left where it was moved meanwhile: " + loop}},
      {"n moved under z",
       "UPDATE groups SET parent_id = 'z' WHERE id = 'n'",
       {"n>y", "x>-", "y>x", "z>-"},
       {x + " imported at the top level: " + loop}},
      {"n and y moved under z, side by side",
       "UPDATE groups SET parent_id = 'z' WHERE id IN ('n', 'y')",
       {"n>y", "x>y", "y>z", "z>-"},
       {}},
      {"y moved to the top level",
       "UPDATE groups SET parent_id = NULL WHERE id = 'y'",
       {"n>y", "x>y", "y>-", "z>-"},
       {}},
  };
  std::string groups = "[";
  for (int i = 0; i < kFirst; ++i) groups += fmt::format(R"({{"id":"f-{}","parent_id":"z"}},)", i);
  // This entry has to follow the loop, whose elements each end in a comma.
  groups += R"({"id":"n","name":"N","parent_id":"y"},{"id":"x","name":"X","parent_id":"y"}])";
  const std::string json = payload("[]", groups);
  for (const auto& c : cases) {
    // SQLite shows the two kinds of change differently: a connection's change counter covers its
    // own writes, while its data_version moves only for commits made by others. An import relying
    // on one of them would pass half of these runs.
    for (const bool own_connection : {true, false}) {
      SCOPED_TRACE(fmt::format("{}, {}", c.label, own_connection ? "the import's connection" : "another one"));
      test::TestDatabase t;
      exec(t.db(), "INSERT INTO groups (id, name, parent_id, created_at, updated_at) VALUES "
                   "('x', 'X', NULL, 't', 't'), ('y', 'Y', 'x', 't', 't'), ('z', 'Z', NULL, 't', 't')");
      // A second connection to the same file, so its commits reach the import the way another
      // process's would.
      auto other = Db::open(t.file());
      ASSERT_TRUE(other.ok());
      Db& window = own_connection ? t.db() : *other;
      bool changed = false;
      // Runs before each piece of work. The group f-0 gains a parent with the first batch of
      // links, and by then that batch's transaction is over, so the change falls between two
      // turns. As the 300 f- groups fill more than one batch, n and x are still to be linked.
      // Before f-0 exists the query has no row and `begun` is not ok.
      const DbTurns turns = [&](const DbWork& work) {
        auto begun = t.db().query_one("SELECT parent_id IS NOT NULL FROM groups WHERE id = 'f-0'", {},
                                      [](const Row& r) { return r.int64(0) != 0; });
        // The flag keeps the change to a single time; repeated before later turns, it would undo
        // links the import had written since.
        if (!changed && begun.ok() && *begun) {
          EXPECT_TRUE(window.exec_batch(c.change).ok());
          changed = true;
        }
        return turn_in_transaction(t.db(), work);
      };
      Notes notes;
      ImportCounts counts;
      ASSERT_TRUE(import_records(turns, PayloadText::of(json), "overwrite", counts, notes.sink()).ok());
      // Without this, a run in which the change never happened would be compared with links that
      // do not belong to it.
      ASSERT_TRUE(changed);
      EXPECT_EQ(counts.imported, kFirst + 2u);
      EXPECT_EQ(texts(t.db(), "SELECT id || '>' || ifnull(parent_id, '-') FROM groups WHERE id NOT LIKE 'f-%' "
                              "ORDER BY 1"),
                c.links);
      EXPECT_EQ(notes.seen, c.notes);
    }
  }
}

TEST(ImportRecords, AFailedStatementStopsTheMergeAndKeepsWhatCameBefore) {
  test::TestDatabase t;
  // The trigger lets one row fail inside SQLite, after the import's own checks have passed it.
  ASSERT_TRUE(t.db().exec_batch("CREATE TRIGGER refuse BEFORE INSERT ON servers WHEN NEW.id = 'bad' "
                                "BEGIN SELECT RAISE(ABORT, 'refused'); END")
                  .ok());
  // The group goes in first, then server ok; bad fails, and late, which has nothing wrong with it,
  // must not be stored either.
  const std::string json = payload(R"([{"id":"ok","name":"a"},{"id":"bad"},{"id":"late"}])", R"([{"id":"g"}])");
  ImportCounts counts;
  auto r = import_records(t.db(), json, "skip", counts);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "SQLite error: refused");
  // Group g and server ok. The counts are filled in although the call fails, so a caller can still
  // say how far the merge got.
  EXPECT_EQ(counts.imported, 2u) << "what is in the database, and nothing else";
  EXPECT_EQ(texts(t.db(), "SELECT id FROM servers UNION ALL SELECT id FROM groups ORDER BY 1"),
            (std::vector<std::string>{"g", "ok"}));
}

// The file's bytes as an import reads them, a piece at a time, or the first error.
Result<Bytes> read_pieces(const std::filesystem::path& path, std::uintmax_t max_bytes = kMaxConfigFileBytes) {
  // The macro returns from here with the error if the file cannot be opened, so the caller sees
  // the reader's own message.
  PELORN_TRY_ASSIGN(auto reader, util::FileReader::open(path, max_bytes));
  Bytes bytes;
  for (;;) {
    PELORN_TRY_ASSIGN(const auto piece, reader.next());
    // An empty piece marks the end of the file, so a file without contents gives empty bytes and
    // no error.
    if (piece.empty()) return bytes;
    bytes.insert(bytes.end(), piece.begin(), piece.end());
  }
}

TEST(ConfigFiles, ReadRefusesWhatIsNotASmallRegularFile) {
  test::TempDir dir;
  const auto file = dir / "a.pelorn";
  const Bytes bytes = {'P', 'L', 'R', 'N', 0, 1, 2};
  ASSERT_TRUE(write_config_file(file, bytes).ok());
  EXPECT_EQ(*read_pieces(file), bytes);
  // One byte over seven: the read below must give just that byte, with no tail of the longer file
  // left behind.
  EXPECT_TRUE(write_config_file(file, Bytes{1}).ok()) << "replaces";
  EXPECT_EQ(*read_pieces(file), Bytes{1});

  EXPECT_EQ(read_pieces(dir / "missing").error(), "No such file or directory (os error 2)");
  EXPECT_EQ(read_pieces(dir.path()).error(), "Is a directory (os error 21)");
  // This device never ends, so it has to be refused for its kind before any reading; waiting for
  // the size limit would mean reading up to it.
  EXPECT_EQ(read_pieces("/dev/zero").error(), "not a regular file");
  // The file now holds one byte, which is already more than a limit of 0.
  EXPECT_EQ(read_pieces(file, 0).error(), "File too large (os error 27)");
  // Writing does not create missing parent folders; the system's error comes back instead.
  EXPECT_EQ(write_config_file(dir / "no/such/dir", bytes).error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace pelorn::storage
