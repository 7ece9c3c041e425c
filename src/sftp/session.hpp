#pragma once
// The SFTP client of one SSH session and the remote operations the commands run on it. Shared: the
// registry holds one reference, and each command or transfer that uses the session holds its own
// while it runs. The last reference to go closes the client.
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sftp/client.hpp"
#include "sftp/entry.hpp"
#include "sftp/error.hpp"
#include "sftp/signal.hpp"
#include "util/shared_registry.hpp"

namespace pelorn::sftp {

// Transfers running at once on one session; the rest wait their turn holding no handle or file.
inline constexpr std::size_t kMaxRunningTransfers = 4;
// How long a disconnect waits for the SFTP close.
inline constexpr std::chrono::seconds kDisconnectCloseWait{2};

// The texts of the server's handle limit: the listing's, and that of the file operations.
inline constexpr std::string_view kListingHandleLimit = "Handle limit reached";
inline constexpr std::string_view kFileHandleLimit = "handle limit reached";

// Turns of running transfers, first come first served. On the session's strand only.
class TransferSlots {
 public:
  class Slot {
   public:
    Slot() = default;
    explicit Slot(TransferSlots* owner) : owner_(owner) {}
    Slot(Slot&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (owner_) owner_->release();
    }

   private:
    TransferSlots* owner_ = nullptr;
  };

  TransferSlots(const Strand& strand, std::size_t capacity) : strand_(strand), capacity_(capacity) {}
  asio::awaitable<Slot> acquire();

 private:
  void release();
  Strand strand_;
  std::size_t capacity_;
  std::size_t running_ = 0;
  std::deque<std::shared_ptr<Signal>> waiting_;
  // Waiters given a slot and not yet resumed, in the order they came. Only the first is woken:
  // wake-ups raised together resume on whichever thread runs first, and the later comer's
  // requests would go out ahead.
  std::deque<std::shared_ptr<Signal>> handed_;
};

class SftpSession {
 public:
  explicit SftpSession(std::shared_ptr<Client> client);
  // Closes the client in the background when it is still open.
  ~SftpSession();
  SftpSession(const SftpSession&) = delete;
  SftpSession& operator=(const SftpSession&) = delete;

  const Strand& strand() const { return client_->strand(); }
  // On the strand only.
  Client& client() { return *client_; }
  TransferSlots& transfers() { return transfers_; }

  // The remote operations; callable from any executor (each runs on the session's strand).
  // The directory's entries without "." and "..", in the server's order.
  asio::awaitable<SftpResult<std::vector<SftpEntry>>> list_dir(std::string path);
  asio::awaitable<SftpResult<void>> mkdir(std::string path);
  // RMDIR when `is_dir`, else REMOVE; nothing recursive.
  asio::awaitable<SftpResult<void>> remove(std::string path, bool is_dir);
  asio::awaitable<SftpResult<void>> rename(std::string from, std::string to);
  asio::awaitable<SftpResult<std::vector<std::uint8_t>>> read_file(std::string path);
  // Creates or truncates the file, writes `data` and waits for the close.
  asio::awaitable<SftpResult<void>> write_file(std::string path, std::vector<std::uint8_t> data);
  // The server's absolute form of `path`.
  asio::awaitable<SftpResult<std::string>> canonicalize(std::string path);

  // Closes the client, waiting for the peer's close until `deadline`.
  asio::awaitable<SftpResult<void>> close(Clock::time_point deadline);

 private:
  std::shared_ptr<Client> client_;
  TransferSlots transfers_;
};

using SftpRegistry = util::SharedRegistry<SftpSession>;

// For sftp_close and the SSH disconnect, once `session` is out of the registry: the only holder
// closes it and answers the close's outcome; otherwise the reference is dropped and the session
// closes when its last holder lets go.
asio::awaitable<SftpResult<void>> release_sftp_session(std::shared_ptr<SftpSession> session,
                                                       Clock::time_point deadline);

}  // namespace pelorn::sftp
