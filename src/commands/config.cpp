#include "commands/config.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "state/app_state.hpp"
#include "storage/config_export.hpp"
#include "storage/config_file.hpp"
#include "util/files.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"

namespace pelorn::commands {

namespace {

const auto& logger() {
  static const auto log = util::log::get("pelorn::commands::config");
  return log;
}

// Runs `read` on one snapshot of the database that the window's commands do not wait for: a
// connection of the export's own in one read transaction, so that the check of the rows and the
// file written after it see the same ones (WAL readers do not wait for a writer, nor it for them).
// A database without a file of its own is read through the shared connection, held meanwhile.
Result<void> read_snapshot(state::AppState& state, const std::function<Result<void>(storage::Db&)>& read) {
  std::string file;
  {
    auto lock = state.lock_db();
    file = lock.db().file_name();
  }
  if (file.empty()) {
    auto lock = state.lock_db();
    return read(lock.db());
  }
  auto own = storage::Db::open(file);
  if (!own) return fail(own.error().text());
  if (auto begun = own->exec_batch("BEGIN"); !begun) return fail(begun.error().text());
  auto done = read(*own);
  (void)own->exec_batch("COMMIT");
  return done;
}

Result<void> export_to_file(bridge::CommandContext& ctx, const std::string& file_path, const std::string& password) {
  // Refused at once: a path that is no regular file, then a catalogue whose file the import would
  // not take back whole. Nothing is written before either.
  PELORN_TRY_ASSIGN(const std::filesystem::path target, storage::config_file_target(file_path));
  return read_snapshot(ctx.state, [&](storage::Db& db) -> Result<void> {
    PELORN_TRY_ASSIGN(const auto refused, storage::export_refusal(db));
    if (refused) return fail(*refused);
    // The rows go to the file as they are read, deflated and sealed on the way: the payload is
    // never held whole, however large the catalogue.
    auto salted = storage::new_salted_key(password);
    if (!salted) return fail(salted.error().text());
    return storage::write_config_file(target, [&](util::PendingFile& file) -> Result<void> {
      PELORN_TRY_ASSIGN(auto writer, storage::ConfigFileWriter::start(
                                         *salted, [&file](storage::ByteView piece) { return file.write(piece); }));
      PELORN_TRY(storage::export_payload(db, [&writer](std::string_view piece) { return writer.write(piece); }));
      return writer.finish();
    });
  });
}

// How an import takes its turns. It writes through a connection of its own, so the window's
// commands never wait on its writes: they read the database meanwhile (WAL readers do not wait for
// a writer), and one that writes waits for the end of one turn at most. Each turn begins only
// while the shared connection is free and after every command waiting for it had its go, so no
// command that writes finds the log taken turn after turn. The import's commits only append to the
// log (synchronous NORMAL); after each turn, with no lock held, its own checkpoint syncs that into
// the database. A sync of a busy disk (seen taking 700 ms) thus slows the import down, never a
// turn, and a command's own commit never has the import's pages to sync besides its own.
class ImportTurns {
 public:
  explicit ImportTurns(state::AppState& state) : state_(state) {}
  ImportTurns(const ImportTurns&) = delete;
  ImportTurns& operator=(const ImportTurns&) = delete;
  ~ImportTurns() { finish(); }

  storage::DbTurns lender() {
    return [this](const storage::DbWork& work) { return turn(work); };
  }

  // The last checkpoint: what a reader still held back from one before goes into the file now.
  void finish() {
    if (own_) own_->checkpoint();
    own_.reset();
  }

 private:
  storage::StorageResult<void> turn(const storage::DbWork& work) {
    if (!started_) start();
    if (!own_) {
      // A database without a file of its own: the turns go through the shared connection.
      state_.wait_while_db_wanted();
      auto lock = state_.lock_db();
      return storage::turn_in_transaction(lock.db(), work);
    }
    std::optional<storage::Transaction> tx;
    {
      state_.wait_while_db_wanted();
      auto lock = state_.lock_db();
      PELORN_TRY_ASSIGN(auto begun, own_->begin_immediate());
      tx.emplace(std::move(begun));
    }
    auto worked = work(*own_);
    auto committed = tx->commit();
    own_->checkpoint();
    if (!worked) return worked;
    return committed;
  }

  void start() {
    started_ = true;
    std::string file;
    {
      auto lock = state_.lock_db();
      file = lock.db().file_name();
    }
    if (file.empty()) return;
    auto own = storage::Db::open(file);
    if (!own || !own->exec_batch("PRAGMA synchronous=NORMAL; PRAGMA wal_autocheckpoint=0")) return;
    own_ = std::move(own).value();
  }

  state::AppState& state_;
  std::optional<storage::Db> own_;
  bool started_ = false;
};

// Where an import keeps the member it opened: beside the database, where its rows are going
// anyway. A file can hold some hundreds of megabytes, more than is worth holding in memory.
std::filesystem::path scratch_folder(state::AppState& state) {
  std::string database;
  {
    auto lock = state.lock_db();
    database = lock.db().file_name();
  }
  if (database.empty()) return std::filesystem::temp_directory_path();
  return std::filesystem::path(database).parent_path();
}

// The gzip member under the file's seal, checked against its tag as it is read.
Result<util::ScratchFile> unseal_to_scratch(state::AppState& state, const std::string& file_path,
                                            const std::string& password) {
  PELORN_TRY_ASSIGN(util::FileReader file, util::FileReader::open(file_path, storage::kMaxConfigFileBytes));
  // A full disk or a folder we may not write is no fault of the file the user chose: say where.
  const std::filesystem::path folder = scratch_folder(state);
  const auto not_kept = [&folder](const std::string& why) {
    return fmt::format("cannot keep the opened file in {}: {}", folder.string(), why);
  };
  auto member = util::ScratchFile::create(folder);
  if (!member) return fail(not_kept(member.error()));
  auto unsealed = storage::unseal_config([&file] { return file.next(); }, password,
                                         [&](storage::ByteView piece) -> Result<void> {
                                           auto kept = member->append(piece);
                                           if (!kept) return fail(not_kept(kept.error()));
                                           return {};
                                         });
  if (!unsealed) return fail(unsealed.error().text());
  return std::move(member).value();
}

Result<storage::ImportCounts> import_from_file(bridge::CommandContext& ctx, const std::string& file_path,
                                              const std::string& password, const std::string& on_conflict) {
  PELORN_TRY_ASSIGN(const util::ScratchFile member, unseal_to_scratch(ctx.state, file_path, password));
  // The text is inflated anew for each walk over it and never held whole: a small file can
  // inflate to hundreds of megabytes.
  const auto payload = storage::PayloadText::inflated_from(member);

  // The merge takes the database in short turns and lets every waiter go first between two: the
  // window's commands (the catalogue, the settings) keep being answered while it runs.
  ImportTurns turns(ctx.state);
  // The reply is the two counts; what became of an element that was not imported whole goes to
  // the log, for the first few of them: a file can hold a hundred thousand.
  constexpr std::size_t kLoggedNotes = 20;
  std::size_t notes = 0;
  const storage::ElementNote note = [&notes](std::string_view kind, std::size_t position, const std::string& what) {
    if (++notes <= kLoggedNotes) logger().warn("{} {} of the file {}", kind, position, what);
  };
  storage::ImportCounts counts;
  auto merged = storage::import_records(turns.lender(), payload, on_conflict, counts, note);
  turns.finish();
  if (notes > kLoggedNotes)
    logger().warn("{} more elements of the file were not imported, or imported without their group, as above",
                  notes - kLoggedNotes);
  if (!merged && merged.error().kind == storage::StorageErrorKind::NotAnExport) return fail(merged.error().text());
  // What went in before the fault stays, so the answer says how much that was.
  if (!merged)
    return fail(fmt::format("{} (before it, {} imported and {} skipped)", merged.error().text(), counts.imported,
                            counts.skipped));
  return counts;
}

}  // namespace

// The path is the user's choice, and sealing derives a 64 MiB key: both run on the blocking pool,
// so neither a slow disk nor the derivation holds the window. Each work item is named before it
// is awaited: GCC 12 destroys a lambda written inside a co_await expression twice.

asio::awaitable<Result<void>> config_export(bridge::CommandContext& ctx, std::string file_path, std::string password) {
  auto work = [&ctx, file_path = std::move(file_path), password = std::move(password)] {
    return export_to_file(ctx, file_path, password);
  };
  co_return co_await util::on_blocking_pool(std::move(work));
}

asio::awaitable<Result<storage::ImportCounts>> config_import(bridge::CommandContext& ctx, std::string file_path,
                                                             std::string password, std::string on_conflict) {
  auto work = [&ctx, file_path = std::move(file_path), password = std::move(password),
               on_conflict = std::move(on_conflict)] { return import_from_file(ctx, file_path, password, on_conflict); };
  co_return co_await util::on_blocking_pool(std::move(work));
}

void register_config_commands(bridge::CommandTable& table) {
  table.add(bridge::async_command("config_export", &config_export, "filePath", "password"));
  table.add(bridge::async_command("config_import", &config_import, "filePath", "password", "onConflict"));
}

}  // namespace pelorn::commands
