#pragma once
// Everything the backend keeps in memory between commands. Built once at start-up, never
// replaced; each field changes in place under its own lock and is used only through it.
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "local_ai/download_registry.hpp"
#include "local_ai/server.hpp"
#include "plugin/registry.hpp"
#include "recording/registry.hpp"
#include "sftp/session.hpp"
#include "ssh/forward.hpp"
#include "ssh/registry.hpp"
#include "storage/db.hpp"
#include "storage/error.hpp"
#include "util/result.hpp"

namespace pelorn::state {

using MasterKey = std::array<std::uint8_t, 32>;

class AppState {
 public:
  // The database connection while the caller holds the database mutex. Keep it for the
  // statements of one operation only, and never across a suspension of an asynchronous task.
  class DbLock {
   public:
    storage::Db& db() { return *db_; }

   private:
    friend class AppState;
    DbLock(std::mutex& mutex, storage::Db& db) : lock_(mutex), db_(&db) {}
    std::unique_lock<std::mutex> lock_;
    storage::Db* db_;
  };

  AppState(storage::Db db, plugin::PluginRegistry plugins);
  ~AppState();
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  DbLock lock_db();
  // For work that takes the database in turns (an import of thousands of rows): returns once
  // nobody is waiting for the database, so that between two of its turns each waiter gets one. A
  // plain mutex lets a thread that lets go and locks again at once keep the lock for good.
  void wait_while_db_wanted();

  // Which document of the window's page is the current one, counted up each time one goes (a new
  // document replaced it, or its web process ended). What a page asked for is reachable only
  // through that page: work that registers something after its page went ends it again.
  std::uint64_t page_generation() const { return page_generation_.load(); }
  void page_gone() { page_generation_.fetch_add(1); }

  // The key derived from the master password while it is unlocked.
  std::optional<MasterKey> master_key() const;
  void set_master_key(const MasterKey& key);
  // Wipes the key from memory.
  void clear_master_key();

  // The result of the first credential-store verification of this run.
  std::optional<bool> keychain_verified() const;
  void set_keychain_verified(bool verified);

  // Live SSH sessions by session id, and the shared bastion connections by bastion server id.
  ssh::SessionRegistry& sessions() { return sessions_; }
  ssh::BastionPool& bastion_pool() { return bastion_pool_; }
  // Running local port forwards by forward id.
  ssh::ForwardRegistry& forwards() { return forwards_; }
  // The SFTP clients of live SSH sessions, by SSH session id.
  sftp::SftpRegistry& sftp_sessions() { return sftp_sessions_; }
  // The local inference engine this process started, if any.
  local_ai::LocalAiState& local_ai() { return local_ai_; }
  // Engine stops asked for so far (a start in progress gives up when one comes).
  local_ai::StopRequests& engine_stops() { return engine_stops_; }
  // Running model downloads by model id.
  local_ai::DownloadRegistry& downloads() { return downloads_; }
  // Running session recordings by session id.
  recording::RecordingRegistry& recordings() { return recordings_; }
  // The installed plugins, as the start-up scan found them and the plugin commands changed them.
  plugin::PluginStore& plugins() { return plugins_; }

 private:
  std::mutex db_mutex_;
  std::atomic<int> db_waiters_{0};
  storage::Db db_;
  std::atomic<std::uint64_t> page_generation_{0};

  ssh::SessionRegistry sessions_;
  ssh::BastionPool bastion_pool_;
  // After the sessions: destroyed first, so its listeners stop before the sessions go.
  ssh::ForwardRegistry forwards_;
  sftp::SftpRegistry sftp_sessions_;

  local_ai::LocalAiState local_ai_;
  local_ai::StopRequests engine_stops_;
  local_ai::DownloadRegistry downloads_;

  recording::RecordingRegistry recordings_;
  plugin::PluginStore plugins_;

  // Registries of the other subsystems (SSH and SFTP sessions, forwards, recordings, plugins, the
  // local engine, downloads, bastion pool) sit here, each behind its own lock.

  mutable std::shared_mutex master_key_mutex_;
  std::optional<MasterKey> master_key_;

  mutable std::shared_mutex keychain_verified_mutex_;
  std::optional<bool> keychain_verified_;
};

// Finds the data folder, creates it with its parents, opens pelorn.db in it, brings the schema up
// to date and scans the plugins folder in it (which cannot fail the start). Failures: NoDataDir,
// CreateDir, or the database's error (the connection is closed).
Result<std::unique_ptr<AppState>, storage::StorageError> init_app_state();
// The same with an explicit data folder (tests, and any caller that already knows the place).
Result<std::unique_ptr<AppState>, storage::StorageError> init_app_state(const std::filesystem::path& data_dir);

}  // namespace pelorn::state
