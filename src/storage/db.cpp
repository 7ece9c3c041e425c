/*
 * Wraps SQLite connections, statements, result rows and transactions, turning engine failures into
 * StorageError values. Db::start prepares one statement and binds its parameters; stepping it then
 * yields rows, or Db::execute runs it to the end. Row getters return plain values and note the
 * first wrong read in the row's error, so several columns can be read before checking once. A
 * Transaction borrows the connection's raw handle, so the Db must outlive it, and it rolls back
 * unless committed.
 */
#include "storage/db.hpp"

#include <fmt/format.h>

#include <cctype>

namespace pelorn::storage {

namespace {

// The message belongs to the connection's latest call, so it has to be fetched before anything
// else runs on that connection.
StorageError engine_error(sqlite3* db) { return StorageError::sqlite(sqlite3_errmsg(db)); }

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "REAL";
    case SQLITE_TEXT: return "TEXT";
    case SQLITE_BLOB: return "BLOB";
    default: return "NULL";
  }
}

bool only_whitespace(const char* text) {
  // A null text counts as blank. The cast matters because isspace is undefined for negative char
  // values, which bytes above 0x7f may become.
  for (; text != nullptr && *text != '\0'; ++text)
    if (!std::isspace(static_cast<unsigned char>(*text))) return false;
  return true;
}

}  // namespace

// ---- Row ---------------------------------------------------------------------------------------

int Row::type_of(int column) const { return sqlite3_column_type(stmt_, column); }

// Keeps the first error and ignores later ones, so the report names the read that went wrong
// first. A text in column 2 named port gives "column 2 (port) holds TEXT, expected INTEGER".
void Row::mismatch(int column, const char* expected) const {
  if (error_) return;
  // Checked before the name and the type are asked for, as those mean nothing for a column that
  // does not exist.
  if (column < 0 || column >= column_count()) {
    error_ = StorageError::sqlite(fmt::format("column index out of range: {}", column));
    return;
  }
  error_ = StorageError::sqlite(fmt::format("column {} ({}) holds {}, expected {}", column, column_name(column),
                                            type_name(type_of(column)), expected));
}

int Row::column_count() const { return sqlite3_column_count(stmt_); }

std::string Row::column_name(int column) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return name != nullptr ? name : "";
}

bool Row::is_null(int column) const { return type_of(column) == SQLITE_NULL; }

// NULL is a valid answer without an error, while another type is one. The type is tested before
// the value is fetched because SQLite would otherwise convert silently, turning the integer 5 into
// "5".
std::optional<std::string> Row::optional_text(int column) const {
  if (column < 0 || column >= column_count()) {
    mismatch(column, "TEXT");
    return std::nullopt;
  }
  switch (type_of(column)) {
    case SQLITE_NULL:
      return std::nullopt;
    case SQLITE_TEXT: {
      const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
      // The length comes from SQLite rather than from a terminator, so a text with NUL bytes
      // inside is kept whole.
      return std::string(data != nullptr ? data : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
    }
    default:
      mismatch(column, "TEXT");
      return std::nullopt;
  }
}

std::string Row::text(int column) const {
  if (auto value = optional_text(column)) return std::move(*value);
  // Gives a NULL its error, since optional_text accepts it. For a wrong type or index the error is
  // already set and this call changes nothing.
  mismatch(column, "TEXT");
  return {};
}

std::optional<std::int64_t> Row::optional_int64(int column) const {
  if (column < 0 || column >= column_count()) {
    mismatch(column, "INTEGER");
    return std::nullopt;
  }
  switch (type_of(column)) {
    case SQLITE_NULL:
      return std::nullopt;
    case SQLITE_INTEGER:
      return sqlite3_column_int64(stmt_, column);
    default:
      mismatch(column, "INTEGER");
      return std::nullopt;
  }
}

std::int64_t Row::int64(int column) const {
  if (auto value = optional_int64(column)) return *value;
  mismatch(column, "INTEGER");
  return 0;
}

std::optional<double> Row::optional_real(int column) const {
  if (column < 0 || column >= column_count()) {
    mismatch(column, "REAL");
    return std::nullopt;
  }
  switch (type_of(column)) {
    case SQLITE_NULL:
      return std::nullopt;
    case SQLITE_FLOAT:
    // Whole numbers are accepted as reals, 3 reading as 3.0; beyond 2^53 a double may round them.
    case SQLITE_INTEGER:
      return sqlite3_column_double(stmt_, column);
    default:
      mismatch(column, "REAL");
      return std::nullopt;
  }
}

double Row::real(int column) const {
  if (auto value = optional_real(column)) return *value;
  mismatch(column, "REAL");
  return 0;
}

std::optional<bool> Row::optional_boolean(int column) const {
  // Any non-zero integer is true, so 2 and -1 are as well; a wrong type is reported as expecting
  // INTEGER.
  if (auto value = optional_int64(column)) return *value != 0;
  return std::nullopt;
}

// A NULL gives false and, through int64, an error in the row.
bool Row::boolean(int column) const { return int64(column) != 0; }

std::optional<Blob> Row::optional_blob(int column) const {
  if (column < 0 || column >= column_count()) {
    mismatch(column, "BLOB");
    return std::nullopt;
  }
  switch (type_of(column)) {
    case SQLITE_NULL:
      return std::nullopt;
    case SQLITE_BLOB:
    // Text is accepted too and gives its bytes unchanged.
    case SQLITE_TEXT: {
      // Ask for the pointer before the size: that order keeps SQLite from converting twice.
      const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
      const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column));
      // SQLite returns a null pointer for a zero-length blob; that becomes an empty Blob, distinct
      // from the nullopt of a NULL.
      return data != nullptr ? Blob(data, data + size) : Blob();
    }
    default:
      mismatch(column, "BLOB");
      return std::nullopt;
  }
}

Blob Row::blob(int column) const {
  if (auto value = optional_blob(column)) return std::move(*value);
  mismatch(column, "BLOB");
  return {};
}

// ---- Statement ---------------------------------------------------------------------------------

StorageResult<void> Statement::bind(int position, const Param& value) {
  sqlite3_stmt* stmt = stmt_.get();
  int rc = SQLITE_OK;
  switch (value.kind()) {
    case Param::Kind::Null:
      rc = sqlite3_bind_null(stmt, position);
      break;
    case Param::Kind::Integer:
      rc = sqlite3_bind_int64(stmt, position, value.integer());
      break;
    case Param::Kind::Real:
      rc = sqlite3_bind_double(stmt, position, value.real());
      break;
    case Param::Kind::Text:
      // A null data pointer would bind NULL; an empty text must stay an empty text.
      rc = sqlite3_bind_text64(stmt, position, value.text().data() != nullptr ? value.text().data() : "",
                               value.text().size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      break;
    case Param::Kind::Blob:
      // Likewise, empty bytes bind as an empty blob, not as NULL.
      rc = value.blob().empty()
               ? sqlite3_bind_zeroblob(stmt, position, 0)
               : sqlite3_bind_blob64(stmt, position, value.blob().data(), value.blob().size(), SQLITE_TRANSIENT);
      break;
  }
  if (rc != SQLITE_OK) return fail(engine_error(sqlite3_db_handle(stmt)));
  return {};
}

StorageResult<void> Statement::bind_all(std::span<const Param> values) {
  // SQLite reports the highest parameter number, not how many are written: a lone ?3 needs three
  // values. Without this check, parameters left over would quietly read as NULL.
  const int expected = sqlite3_bind_parameter_count(stmt_.get());
  if (static_cast<std::size_t>(expected) != values.size())
    return fail(StorageError::sqlite(
        fmt::format("wrong number of parameters: got {}, the statement needs {}", values.size(), expected)));
  for (std::size_t i = 0; i < values.size(); ++i) PELORN_TRY(bind(static_cast<int>(i) + 1, values[i]));
  return {};
}

// True means a row is ready to read, false that the statement has finished.
StorageResult<bool> Statement::step() {
  switch (sqlite3_step(stmt_.get())) {
    case SQLITE_ROW:
      return true;
    case SQLITE_DONE:
      return false;
    default:
      return fail(engine_error(sqlite3_db_handle(stmt_.get())));
  }
}

void Statement::reset() {
  // Resetting keeps the old bindings, so they are cleared separately; a parameter not bound again
  // is then NULL instead of the last run's value. The reset's result only repeats an earlier
  // step's failure and is dropped.
  sqlite3_reset(stmt_.get());
  sqlite3_clear_bindings(stmt_.get());
}

// ---- Transaction -------------------------------------------------------------------------------

Transaction& Transaction::operator=(Transaction&& other) noexcept {
  // Assigning a transaction to itself must not roll it back. Otherwise the one held here ends
  // first, and the source is emptied so that a single object owns the new one.
  if (this != &other) {
    if (db_ != nullptr) (void)rollback();
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Transaction::~Transaction() {
  // A destructor has no way to report a failure, so the result is discarded.
  if (db_ != nullptr) (void)rollback();
}

StorageResult<void> Transaction::commit() {
  if (db_ == nullptr) return fail(StorageError::sqlite("transaction already finished"));
  // A failed COMMIT, for instance on a busy database, leaves db_ set: the caller may try again,
  // and the destructor still rolls back.
  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return fail(engine_error(db_));
  db_ = nullptr;
  return {};
}

StorageResult<void> Transaction::rollback() {
  // Cleared before anything can fail, so a second rollback does nothing and a later commit is
  // refused.
  sqlite3* db = std::exchange(db_, nullptr);
  if (db == nullptr) return {};
  // Some errors (a full disk, an interrupted statement) end the transaction inside SQLite
  // already; ROLLBACK would then only report that none is active.
  if (sqlite3_get_autocommit(db) != 0) return {};
  if (sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr) != SQLITE_OK) return fail(engine_error(db));
  return {};
}

// ---- Db ----------------------------------------------------------------------------------------

StorageResult<Db> Db::open(const std::filesystem::path& path) {
  // NOMUTEX leaves out SQLite's own locking, so one connection must not be used by two threads at
  // once. With URI, a name starting with "file:" is read as a URI.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
#ifdef SQLITE_OPEN_EXRESCODE
  flags |= SQLITE_OPEN_EXRESCODE;
#endif
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  Db db(raw);  // owns the handle even when the open failed
  // The handle is null when SQLite could not even allocate it; the text then comes from the code
  // alone.
  if (rc != SQLITE_OK) return fail(StorageError::sqlite(raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  if (sqlite3_busy_timeout(raw, kBusyTimeoutMs) != SQLITE_OK) return fail(engine_error(raw));
  PELORN_TRY(db.exec_batch("PRAGMA journal_mode=WAL"));
  // SQLite keeps this setting per connection, so it is needed at every open, and it has no effect
  // inside a transaction.
  PELORN_TRY(db.exec_batch("PRAGMA foreign_keys=ON"));
  return db;
}

StorageResult<void> Db::exec_batch(std::string_view sql) {
  // sqlite3_exec reads up to a terminating NUL, which a string_view need not have.
  const std::string text(sql);
  if (sqlite3_exec(db_.get(), text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
    return fail(engine_error(db_.get()));
  return {};
}

StorageResult<Statement> Db::prepare(std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &raw, &tail);
  Statement stmt(raw);
  if (rc != SQLITE_OK) return fail(engine_error(db_.get()));
  // Blank or comment-only SQL prepares successfully but yields no statement.
  if (raw == nullptr) return fail(StorageError::sqlite("no SQL statement given"));
  // Statements after the first would be silently ignored; that is always a mistake in the caller.
  const std::string rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
  // "SELECT 1;" followed by spaces passes; "SELECT 1; SELECT 2" is refused, and so is a comment
  // after the semicolon.
  if (!only_whitespace(rest.c_str())) return fail(StorageError::sqlite("more than one SQL statement given"));
  return stmt;
}

StorageResult<Statement> Db::start(std::string_view sql, Params params) {
  PELORN_TRY_ASSIGN(auto stmt, prepare(sql));
  PELORN_TRY(stmt.bind_all(std::span<const Param>(params.begin(), params.size())));
  return stmt;
}

StorageResult<std::int64_t> Db::execute(std::string_view sql, Params params) {
  PELORN_TRY_ASSIGN(auto stmt, start(sql, params));
  // Rows, such as those of a RETURNING clause, are discarded, but the statement must still run to
  // its end to finish its work.
  for (;;) {
    PELORN_TRY_ASSIGN(const bool has_row, stmt.step());
    if (!has_row) break;
  }
  // SQLite counts the latest INSERT, UPDATE or DELETE; after another kind of statement, such as
  // CREATE TABLE, this is still the earlier count.
  return changes();
}

StorageResult<Transaction> Db::begin_immediate() {
  // Takes the write lock now rather than at the first write, so a busy database shows here. SQLite
  // does not nest BEGIN: a second one before the first has ended fails.
  PELORN_TRY(exec_batch("BEGIN IMMEDIATE"));
  return Transaction(db_.get());
}

std::int64_t Db::changes() const { return sqlite3_changes64(db_.get()); }

std::string Db::file_name() const {
  // An in-memory or temporary database has no file and gives an empty string.
  const char* name = sqlite3_db_filename(db_.get(), "main");
  return name ? name : "";
}

// PASSIVE copies what it can without waiting for readers or writers; frames it leaves stay in the
// log for a later checkpoint, so the result is not needed.
void Db::checkpoint() { sqlite3_wal_checkpoint_v2(db_.get(), "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr); }

}  // namespace pelorn::storage
