#pragma once
// The SQLite connection and the few conveniences every query of the product is written with.
//
//   PELORN_TRY_ASSIGN(auto changed, db.execute("UPDATE groups SET name = ?1 WHERE id = ?2", {name, id}));
//   PELORN_TRY_ASSIGN(auto group, db.query_one("SELECT id, name FROM groups WHERE id = ?1", {id},
//                                              [](const Row& r) { return Group{r.text(0), r.text(1)}; }));
//
// Every value reaches SQL as a bound parameter (?1, ?2, … in the order given); SQL text is always
// a constant of the program. A Db is not thread-safe: AppState keeps the one connection behind a
// mutex and every use happens under it.
#include <sqlite3.h>

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "storage/error.hpp"
#include "util/result.hpp"

namespace pelorn::storage {

using Blob = std::vector<std::uint8_t>;

// How long a statement waits for another process's lock on the file before it fails with
// "database is locked".
inline constexpr int kBusyTimeoutMs = 5000;

// One bound value. Converts implicitly from what records hold: texts, integers, booleans (0/1),
// doubles, bytes, std::optional of those (empty binds NULL), nullptr and std::nullopt.
// It refers to the caller's text or bytes without copying, so it lives only as long as the call
// it is written in.
class Param {
 public:
  enum class Kind { Null, Integer, Real, Text, Blob };

  Param(std::nullptr_t) {}
  Param(std::nullopt_t) {}
  Param(bool value) : kind_(Kind::Integer), integer_(value ? 1 : 0) {}
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Param(T value) : kind_(Kind::Integer), integer_(static_cast<std::int64_t>(value)) {}
  template <std::floating_point T>
  Param(T value) : kind_(Kind::Real), real_(static_cast<double>(value)) {}
  Param(std::string_view value) : kind_(Kind::Text), text_(value) {}
  Param(const std::string& value) : Param(std::string_view(value)) {}
  Param(const char* value) : Param(std::string_view(value)) {}
  Param(std::span<const std::uint8_t> value) : kind_(Kind::Blob), blob_(value) {}
  Param(const Blob& value) : Param(std::span<const std::uint8_t>(value)) {}
  template <class T>
  Param(const std::optional<T>& value) : Param(value ? Param(*value) : Param(nullptr)) {}

  Kind kind() const { return kind_; }
  std::int64_t integer() const { return integer_; }
  double real() const { return real_; }
  std::string_view text() const { return text_; }
  std::span<const std::uint8_t> blob() const { return blob_; }

 private:
  Kind kind_ = Kind::Null;
  std::int64_t integer_ = 0;
  double real_ = 0;
  std::string_view text_;
  std::span<const std::uint8_t> blob_;
};

using Params = std::initializer_list<Param>;

// The current row of a stepping statement, valid until the next step. Columns are read by
// position (0-based, in SELECT order). A value that does not fit the asked type (NULL read as
// non-optional, text read as a number, …) yields an empty value and records the first such
// failure in error(); the query helpers below turn it into the query's error, so a reader
// function can simply build its record.
class Row {
 public:
  std::string text(int column) const;
  std::optional<std::string> optional_text(int column) const;
  std::int64_t int64(int column) const;
  std::optional<std::int64_t> optional_int64(int column) const;
  // INTEGER values read as doubles too.
  double real(int column) const;
  std::optional<double> optional_real(int column) const;
  // Flags are stored as 0/1 integers.
  bool boolean(int column) const;
  std::optional<bool> optional_boolean(int column) const;
  // TEXT values read as their bytes too.
  Blob blob(int column) const;
  std::optional<Blob> optional_blob(int column) const;

  bool is_null(int column) const;
  int column_count() const;
  std::string column_name(int column) const;

  const std::optional<StorageError>& error() const { return error_; }

 private:
  friend class Statement;
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}
  int type_of(int column) const;
  void mismatch(int column, const char* expected) const;

  sqlite3_stmt* stmt_;
  mutable std::optional<StorageError> error_;
};

struct SqliteStatementFinalize {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};

// A prepared statement, finalised when it goes out of scope.
class Statement {
 public:
  // Positions start at 1 (?1).
  StorageResult<void> bind(int position, const Param& value);
  // Binds ?1..?n; the count must match the statement's parameters, so a forgotten value is an
  // error instead of a silent NULL.
  StorageResult<void> bind_all(std::span<const Param> values);
  // true: a row is ready in row(); false: the statement has finished.
  StorageResult<bool> step();
  Row row() const { return Row(stmt_.get()); }
  // Makes the statement ready to run again; bindings are cleared too.
  void reset();

  sqlite3_stmt* handle() const { return stmt_.get(); }

 private:
  friend class Db;
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  std::unique_ptr<sqlite3_stmt, SqliteStatementFinalize> stmt_;
};

// BEGIN IMMEDIATE … COMMIT around a change of several statements that must not half-apply.
// Rolls back when it is destroyed without a successful commit(), so an early `return` on an
// error undoes what ran before it. The Db must outlive it.
class [[nodiscard]] Transaction {
 public:
  Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Transaction& operator=(Transaction&& other) noexcept;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  // On failure the transaction stays open and is rolled back by the destructor.
  StorageResult<void> commit();
  StorageResult<void> rollback();

 private:
  friend class Db;
  explicit Transaction(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

struct SqliteClose {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};

class Db {
 public:
  // Opens (creating when missing) the file and configures the connection: busy timeout, WAL
  // journal and foreign keys (the schema's cascades and SET NULL actions depend on them).
  static StorageResult<Db> open(const std::filesystem::path& path);

  // Runs one or more statements without parameters (schema scripts, pragmas).
  StorageResult<void> exec_batch(std::string_view sql);
  // One statement; rows it yields are read with Statement::step()/row().
  StorageResult<Statement> prepare(std::string_view sql);
  // Runs one statement with its parameters; answers the number of rows it changed.
  StorageResult<std::int64_t> execute(std::string_view sql, Params params = {});

  // The first row read by `read(const Row&)`; no row fails with "Query returned no rows".
  template <class Read>
  auto query_one(std::string_view sql, Params params, Read&& read);
  // The first row, or nullopt when there is none.
  template <class Read>
  auto query_optional(std::string_view sql, Params params, Read&& read);
  // Every row; the first row that cannot be read fails the whole query.
  template <class Read>
  auto query_all(std::string_view sql, Params params, Read&& read);
  // Every row that can be read; unreadable rows are left out (lists keep showing the rest).
  template <class Read>
  auto query_readable(std::string_view sql, Params params, Read&& read);

  StorageResult<Transaction> begin_immediate();

  // Rows changed by the most recent INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  // The path of the database file; empty for a database in memory.
  std::string file_name() const;
  // Moves what it can of the write-ahead log into the database file, syncing both, without
  // waiting for any reader or writer (frames a reader still needs wait for the next one).
  void checkpoint();
  sqlite3* handle() const { return db_.get(); }

 private:
  explicit Db(sqlite3* db) : db_(db) {}
  StorageResult<Statement> start(std::string_view sql, Params params);
  template <class Read>
  auto collect(std::string_view sql, Params params, Read& read, bool skip_unreadable);

  std::unique_ptr<sqlite3, SqliteClose> db_;
};

// ---- query helpers ---------------------------------------------------------------------------

template <class Read>
using RowValue = std::remove_cvref_t<std::invoke_result_t<Read&, const Row&>>;

template <class Read>
auto Db::query_optional(std::string_view sql, Params params, Read&& read) {
  using Out = StorageResult<std::optional<RowValue<Read>>>;
  auto stmt = start(sql, params);
  if (!stmt) return Out(fail(std::move(stmt).error()));
  auto has_row = stmt->step();
  if (!has_row) return Out(fail(std::move(has_row).error()));
  if (!*has_row) return Out(std::optional<RowValue<Read>>());
  const Row row = stmt->row();
  auto value = std::invoke(read, row);
  if (row.error()) return Out(fail(*row.error()));
  return Out(std::optional<RowValue<Read>>(std::move(value)));
}

template <class Read>
auto Db::query_one(std::string_view sql, Params params, Read&& read) {
  using Out = StorageResult<RowValue<Read>>;
  auto found = query_optional(sql, params, read);
  if (!found) return Out(fail(std::move(found).error()));
  if (!found->has_value()) return Out(fail(StorageError::no_rows()));
  return Out(std::move(**found));
}

template <class Read>
auto Db::collect(std::string_view sql, Params params, Read& read, bool skip_unreadable) {
  using Out = StorageResult<std::vector<RowValue<Read>>>;
  auto stmt = start(sql, params);
  if (!stmt) return Out(fail(std::move(stmt).error()));
  std::vector<RowValue<Read>> values;
  for (;;) {
    auto has_row = stmt->step();
    if (!has_row) return Out(fail(std::move(has_row).error()));
    if (!*has_row) break;
    const Row row = stmt->row();
    auto value = std::invoke(read, row);
    if (row.error()) {
      if (skip_unreadable) continue;
      return Out(fail(*row.error()));
    }
    values.push_back(std::move(value));
  }
  return Out(std::move(values));
}

template <class Read>
auto Db::query_all(std::string_view sql, Params params, Read&& read) {
  return collect(sql, params, read, false);
}

template <class Read>
auto Db::query_readable(std::string_view sql, Params params, Read&& read) {
  return collect(sql, params, read, true);
}

}  // namespace pelorn::storage
