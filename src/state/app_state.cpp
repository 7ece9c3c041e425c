#include "state/app_state.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/folders.hpp"
#include "storage/migrations.hpp"
#include "util/files.hpp"

namespace pelorn::state {

namespace {

constexpr const char* kDatabaseFile = "pelorn.db";

// The database holds the master password's salt and verifier, the hosts, user names and key
// paths: nobody but the owner may read it or list the folder around it.
constexpr mode_t kPrivateFile = 0600;
constexpr mode_t kGroupAndOthers = 077;
// SQLite makes these beside the database with the database's own mode.
constexpr const char* kDatabaseCompanions[] = {"-wal", "-shm", "-journal"};

// Takes the group's and others' bits away from what is at `path`, if it is of `type` and has any;
// nothing else about it changes. A link is left alone: it is not ours to follow.
void narrow_to_owner(const std::filesystem::path& path, mode_t type) {
  struct stat info{};
  if (::lstat(path.c_str(), &info) != 0 || (info.st_mode & S_IFMT) != type) return;
  if ((info.st_mode & kGroupAndOthers) != 0) ::chmod(path.c_str(), info.st_mode & 07777 & ~kGroupAndOthers);
}

// Creates the data folder (missing parents with the usual modes) and the database file owner-only,
// and narrows ones an older start left readable to others.
Result<void, storage::StorageError> make_private_store(const std::filesystem::path& data_dir) {
  if (auto made = util::make_owner_only_folder(data_dir); !made) {
    const bool not_a_folder = made.error().step == util::FolderError::Step::NotAFolder;
    const int error = not_a_folder ? ENOTDIR : made.error().error;
    return fail(storage::StorageError::create_dir(std::error_code(error, std::system_category()).message()));
  }
  narrow_to_owner(data_dir, S_IFDIR);

  const std::filesystem::path db_file = data_dir / kDatabaseFile;
  // Made here rather than by SQLite, which would give it the umask's mode: an existing file is
  // opened and left as it is.
  const int fd = ::open(db_file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, kPrivateFile);
  if (fd >= 0) ::close(fd);
  narrow_to_owner(db_file, S_IFREG);
  for (const char* suffix : kDatabaseCompanions) {
    std::filesystem::path companion = db_file;
    companion += suffix;
    narrow_to_owner(companion, S_IFREG);
  }
  return {};
}

void wipe(std::optional<MasterKey>& key) {
  if (key) OPENSSL_cleanse(key->data(), key->size());
  key.reset();
}

}  // namespace

AppState::DbLock AppState::lock_db() {
  db_waiters_.fetch_add(1);
  DbLock lock(db_mutex_, db_);
  if (db_waiters_.fetch_sub(1) == 1) db_waiters_.notify_all();
  return lock;
}

void AppState::wait_while_db_wanted() {
  for (int waiting = db_waiters_.load(); waiting != 0; waiting = db_waiters_.load()) db_waiters_.wait(waiting);
}

AppState::AppState(storage::Db db, plugin::PluginRegistry plugins) : db_(std::move(db)), plugins_(std::move(plugins)) {}

AppState::~AppState() { wipe(master_key_); }

std::optional<MasterKey> AppState::master_key() const {
  std::shared_lock lock(master_key_mutex_);
  return master_key_;
}

void AppState::set_master_key(const MasterKey& key) {
  std::unique_lock lock(master_key_mutex_);
  wipe(master_key_);
  master_key_ = key;
}

void AppState::clear_master_key() {
  std::unique_lock lock(master_key_mutex_);
  wipe(master_key_);
}

std::optional<bool> AppState::keychain_verified() const {
  std::shared_lock lock(keychain_verified_mutex_);
  return keychain_verified_;
}

void AppState::set_keychain_verified(bool verified) {
  std::unique_lock lock(keychain_verified_mutex_);
  keychain_verified_ = verified;
}

Result<std::unique_ptr<AppState>, storage::StorageError> init_app_state(const std::filesystem::path& data_dir) {
  PELORN_TRY(make_private_store(data_dir));

  PELORN_TRY_ASSIGN(auto db, storage::Db::open(data_dir / kDatabaseFile));
  // Migrations run on the bare connection before anything else can reach it; on failure the
  // connection is closed as `db` goes out of scope.
  PELORN_TRY(storage::run_migrations(db));

  // The credential store is checked (and legacy secrets moved into it) by the setup hook, off the
  // main thread: a store that does not answer must not hold the window back.
  return std::make_unique<AppState>(std::move(db), plugin::load_plugins(data_dir));
}

Result<std::unique_ptr<AppState>, storage::StorageError> init_app_state() {
  const auto data_dir = platform::data_dir();
  if (!data_dir) return fail(storage::StorageError::no_data_dir());
  return init_app_state(*data_dir);
}

}  // namespace pelorn::state
