/*
 * Exercises the SQLite wrapper on a real database: binding parameters, reading columns by type,
 * the single-row and list queries, and transactions. Tests built on DbTest each start with a fresh
 * database holding one empty table t, so none depends on rows left by another. Values go in
 * through execute and come back through a reader function that gets a Row; a column of the wrong
 * type turns into an error of the whole query. Results are checked for success before their value
 * or error is used.
 */
#include "storage/db.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "support/test_db.hpp"

namespace pelorn::storage {
namespace {

using test::TestDatabase;

// Has one field for each kind of value a column can be read as, with maybe_text standing in for a
// column that may be NULL.
struct Sample {
  std::string text;
  std::optional<std::string> maybe_text;
  std::int64_t number;
  double real;
  Blob bytes;
  bool flag;
};

// Columns count from 0 in the order of the SELECT, so the query has to list them in the order of
// the fields.
Sample read_sample(const Row& r) {
  return {r.text(0), r.optional_text(1), r.int64(2), r.real(3), r.blob(4), r.boolean(5)};
}

class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No column is declared NOT NULL, since several tests need NULL in them.
    ASSERT_TRUE(db().exec_batch("CREATE TABLE t (a TEXT, b TEXT, c INTEGER, d REAL, e BLOB, f INTEGER)"));
  }
  Db& db() { return database_.db(); }
  std::int64_t count_rows() {
    return db().query_one("SELECT COUNT(*) FROM t", {}, [](const Row& r) { return r.int64(0); }).value();
  }

  TestDatabase database_{TestDatabase::Schema::Empty};
};

TEST_F(DbTest, BoundValuesComeBackUnchanged) {
  // The quoted DROP TABLE would break the statement if text were pasted into the SQL. INT64_MAX
  // would lose digits if it passed through a double. The reals are exact in binary, so comparing
  // them with == is sound.
  const Sample cases[] = {
      {"plain", "present", 42, 0.5, {0, 1, 255}, true},
      {"it's'); DROP TABLE t; --", std::nullopt, -7, 4096, {}, false},
      {"", "", INT64_MAX, -0.25, {0}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Leaves the row of this case as the only one, so the SELECT below needs no WHERE.
    ASSERT_TRUE(db().execute("DELETE FROM t"));
    auto inserted = db().execute("INSERT INTO t (a, b, c, d, e, f) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                                 {c.text, c.maybe_text, c.number, c.real, c.bytes, c.flag});
    ASSERT_TRUE(inserted) << inserted.error().text();
    // execute returns the number of rows changed.
    EXPECT_EQ(*inserted, 1);

    auto back = db().query_one("SELECT a, b, c, d, e, f FROM t", {}, read_sample);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(back->text, c.text);
    EXPECT_EQ(back->maybe_text, c.maybe_text);
    EXPECT_EQ(back->number, c.number);
    EXPECT_EQ(back->real, c.real);
    EXPECT_EQ(back->bytes, c.bytes);
    EXPECT_EQ(back->flag, c.flag);
  }
  // Empty text and empty bytes are values, not NULL.
  auto nulls = db().query_one("SELECT a IS NULL, e IS NULL FROM t", {},
                              [](const Row& r) { return r.int64(0) + r.int64(1); });
  EXPECT_EQ(nulls.value(), 0);
}

struct ReadCase {
  const char* label;
  const char* select;
  // std::function lets one table hold lambdas of different types.
  std::function<std::int64_t(const Row&)> read;
  bool ok;
};

TEST_F(DbTest, ReadingAColumnAsTheWrongKindFailsTheQuery) {
  ASSERT_TRUE(db().execute("INSERT INTO t (a, b, c, d, e) VALUES ('x', NULL, 3, 1.5, x'00')"));
  // Returns the length so that it has the same result type as as_int; only success or failure is
  // looked at.
  auto as_text = [](const Row& r) { return static_cast<std::int64_t>(r.text(0).size()); };
  auto as_int = [](const Row& r) { return r.int64(0); };
  // SQLite itself would convert these, for instance 1.5 to 1 or the text 'x' to 0. The readers
  // must refuse instead, so that wrong data does not pass as a plausible number.
  const ReadCase cases[] = {
      {"NULL as text", "SELECT b FROM t", as_text, false},
      {"blob as text", "SELECT e FROM t", as_text, false},
      {"text as integer", "SELECT a FROM t", as_int, false},
      {"real as integer", "SELECT d FROM t", as_int, false},
      {"NULL as integer", "SELECT b FROM t", as_int, false},
      {"column past the end", "SELECT c FROM t", [](const Row& r) { return r.int64(1); }, false},
      {"integer as integer", "SELECT c FROM t", as_int, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = db().query_one(c.select, {}, c.read);
    ASSERT_EQ(got.ok(), c.ok);
    if (!got.ok()) {
      // rfind with start position 0 can match only at the beginning, so this tests for the prefix
      // and leaves the rest of the message open.
      EXPECT_EQ(got.error().text().rfind("SQLite error: column", 0), 0u) << got.error().text();
    }
  }
  // Optional readers take NULL as absent, and integers read as doubles.
  auto relaxed = db().query_one("SELECT b, c FROM t", {}, [](const Row& r) {
    return std::make_pair(r.optional_text(0), r.real(1));
  });
  ASSERT_TRUE(relaxed) << relaxed.error().text();
  EXPECT_EQ(relaxed->first, std::nullopt);
  EXPECT_EQ(relaxed->second, 3.0);
}

TEST_F(DbTest, SingleRowQueries) {
  auto read_a = [](const Row& r) { return r.text(0); };
  // query_one treats no match as an error of its own kind, which is_no_rows tells apart from other
  // failures.
  auto none = db().query_one("SELECT a FROM t WHERE a = ?1", {"missing"}, read_a);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "SQLite error: Query returned no rows");
  EXPECT_TRUE(none.error().is_no_rows());

  // Here no match is a success holding nullopt, so the outer check covers the query and the inner
  // value whether a row exists.
  auto absent = db().query_optional("SELECT a FROM t WHERE a = ?1", {"missing"}, read_a);
  ASSERT_TRUE(absent);
  EXPECT_EQ(*absent, std::nullopt);

  ASSERT_TRUE(db().execute("INSERT INTO t (a) VALUES (?1)", {"here"}));
  auto present = db().query_optional("SELECT a FROM t WHERE a = ?1", {"here"}, read_a);
  ASSERT_TRUE(present);
  EXPECT_EQ(*present, "here");
}

TEST_F(DbTest, ListsFailOnAnUnreadableRowOrLeaveItOut) {
  // Column c gives the order, and the row in the middle has NULL in a, which text() cannot read.
  for (auto [a, c] : {std::pair<const char*, int>{"one", 1}, {nullptr, 2}, {"three", 3}})
    ASSERT_TRUE(db().execute("INSERT INTO t (a, c) VALUES (?1, ?2)", {a ? Param(a) : Param(nullptr), c}));
  auto read_a = [](const Row& r) { return r.text(0); };

  // One unreadable row fails the entire list, even though the first row was fine.
  auto strict = db().query_all("SELECT a FROM t ORDER BY c", {}, read_a);
  EXPECT_FALSE(strict);

  // Drops only the row that cannot be read and keeps the others in order.
  auto readable = db().query_readable("SELECT a FROM t ORDER BY c", {}, read_a);
  ASSERT_TRUE(readable) << readable.error().text();
  EXPECT_EQ(*readable, (std::vector<std::string>{"one", "three"}));

  auto all = db().query_all("SELECT c FROM t WHERE c >= ?1 ORDER BY c DESC", {2},
                            [](const Row& r) { return r.int64(0); });
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (std::vector<std::int64_t>{3, 2}));
}

TEST_F(DbTest, MistakesInTheCallAreErrorsNotGuesses) {
  struct Case {
    const char* label;
    Result<std::int64_t, StorageError> result;
  };
  // The calls run while the array is being built, in order, and the check on index 3 below relies
  // on the bad SQL staying last.
  Case cases[] = {
      {"missing parameter", db().execute("INSERT INTO t (a, b) VALUES (?1, ?2)", {"only one"})},
      {"extra parameter", db().execute("INSERT INTO t (a) VALUES (?1)", {"one", "two"})},
      {"two statements", db().execute("INSERT INTO t (a) VALUES ('x'); DELETE FROM t")},
      {"bad SQL", db().execute("INSERT INTO nowhere VALUES (1)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_FALSE(c.result.ok());
  }
  EXPECT_EQ(cases[3].result.error().text(), "SQLite error: no such table: nowhere");
  // Not even the valid first half of the two-statement call may have taken effect, so it has to be
  // refused before anything runs.
  EXPECT_EQ(count_rows(), 0);
}

TEST_F(DbTest, ForeignKeysAreEnforced) {
  // SQLite by default leaves foreign keys off on each new connection, so the insert below fails
  // only if opening the database switched them on. exec_batch takes several statements, which
  // execute refuses.
  ASSERT_TRUE(db().exec_batch("CREATE TABLE parent (id TEXT PRIMARY KEY);"
                              "CREATE TABLE child (id TEXT, parent_id TEXT REFERENCES parent(id))"));
  auto orphan = db().execute("INSERT INTO child (id, parent_id) VALUES (?1, ?2)", {"c", "nobody"});
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().text(), "SQLite error: FOREIGN KEY constraint failed");
}

TEST_F(DbTest, TransactionRollsBackUnlessCommitted) {
  {
    // Nothing commits this transaction, so the end of the block destroys tx and undoes the insert.
    // The count has to come after that brace.
    auto tx = db().begin_immediate();
    ASSERT_TRUE(tx) << tx.error().text();
    ASSERT_TRUE(db().execute("INSERT INTO t (a) VALUES ('dropped')"));
  }
  EXPECT_EQ(count_rows(), 0);

  // The shape callers write: a failure after the first statement returns early and undoes it.
  auto two_step = [&](const char* second) -> StorageResult<void> {
    // tx must stay a named local: its lifetime is what keeps the transaction open until commit or
    // an early return.
    PELORN_TRY_ASSIGN(auto tx, db().begin_immediate());
    PELORN_TRY(db().execute("INSERT INTO t (a) VALUES ('first')"));
    PELORN_TRY(db().execute(second));
    return tx.commit();
  };
  // 'first' is inserted, the second statement fails, and PELORN_TRY returns before commit, so the
  // count is back at 0.
  EXPECT_FALSE(two_step("INSERT INTO nowhere VALUES (1)"));
  EXPECT_EQ(count_rows(), 0);
  EXPECT_TRUE(two_step("INSERT INTO t (a) VALUES ('second')"));
  // Exactly two rows, which also shows that the 'first' of the failed attempt did not come back.
  EXPECT_EQ(count_rows(), 2);

  // The connection is usable for a new transaction afterwards.
  auto again = db().begin_immediate();
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_TRUE(again->commit());
}

TEST(Db, OpenReportsTheEnginesMessage) {
  test::TempDir dir;
  // SQLite creates a missing database file but not a missing folder, so this open cannot succeed.
  auto db = Db::open(dir / "missing-folder" / "x.db");
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().text(), "SQLite error: unable to open database file");
}

}  // namespace
}  // namespace pelorn::storage
