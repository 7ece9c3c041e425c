#pragma once
// The SFTP version 3 protocol client over one byte stream. It lives on the stream's strand (for a
// channel: the SSH connection's owner): every member below start() runs there. Any number of
// requests may be outstanding; each reply finds its request by id, in whatever order it comes.
//
// A request fails with "Timeout" when no reply came within the time limit counted from the later
// of its sending and the stream's last progress (bytes in or out): a deep pipeline on a slow link
// does not time out behind itself, and a lone request waits the limit from its sending.
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sftp/error.hpp"
#include "sftp/protocol.hpp"
#include "sftp/signal.hpp"
#include "sftp/stream.hpp"

namespace pelorn::sftp {

inline constexpr std::chrono::milliseconds kRequestTimeout{10'000};
// The largest reply accepted before the server reported its limits (and when it reports none).
inline constexpr std::size_t kDefaultMaxPacket = 256 * 1024;
// Room above the largest packet for headers and a handle: a length beyond it is refused before
// anything is allocated for it.
inline constexpr std::size_t kPacketMargin = 4096;
// A server may announce any packet length; no reply to our requests needs more than this.
inline constexpr std::size_t kMaxPacketCeiling = 16 << 20;
// READ asks for, and WRITE carries, at most this much when the server reported no limit.
inline constexpr std::size_t kDefaultTransferLength = 261'120;

struct ClientOptions {
  std::chrono::milliseconds request_timeout = kRequestTimeout;
};

using ReplyOutcome = ProtocolResult<Packet>;
using Completion = std::function<void(ReplyOutcome)>;

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Runs the version exchange (and, when the server offers OpenSSH's limits extension with version
  // "1", the limits request) on the stream's strand.
  static asio::awaitable<ProtocolResult<std::shared_ptr<Client>>> start(std::unique_ptr<ByteStream> stream,
                                                                        ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const Strand& strand() const { return strand_; }

  // ---- on the strand only -------------------------------------------------------------------
  // Sends `request` under a fresh id, which it answers (0 when the session has ended); `done` is
  // called once, on the strand, with its reply or failure (at once when the session has ended),
  // unless the request is withdrawn.
  std::uint32_t send(Request request, Completion done);
  // Takes back those of the requests `ids` that are still queued here, not yet begun on the
  // stream: the server never sees them, and their completions are dropped uncalled. A transfer that
  // gives up so gets its tidying up to the server without the rest of its pipeline ahead of it.
  void withdraw(std::span<const std::uint32_t> ids);
  // send() and wait for the reply.
  asio::awaitable<ReplyOutcome> call(Request request);

  // OPEN or OPENDIR: the handle. While the server's limit of open handles is held, fails at once,
  // without a request, with "Limit exceeded: {limit_detail}".
  asio::awaitable<ProtocolResult<std::string>> open_handle(Request open, std::string_view limit_detail);
  // CLOSE of a handle, waiting for its status.
  asio::awaitable<ProtocolResult<void>> close_handle(std::string handle);
  // CLOSE of a handle whose reply nobody waits for.
  void close_handle_in_background(std::string handle);

  // What one READ may ask for and one WRITE may carry (the server's limits, or the default).
  std::size_t read_length() const;
  std::size_t write_length() const;
  const std::optional<Limits>& limits() const { return limits_; }
  // Whether the server's VERSION named the extension `name` with the version text `version`.
  bool offers(std::string_view name, std::string_view version) const;

  // Waits until the stream has room for bulk data (uploads), see ByteStream::bulk_room.
  asio::awaitable<void> bulk_room();

  // The connection under the client is being ended from our side (a disconnect, the page going,
  // the application quitting): transfers stop now, each tidying up on the server first. Requests
  // still go out and are answered.
  bool leaving() const { return leaving_; }
  // While it lives, `wake` is raised when the client is asked to leave.
  class LeaveWatch {
   public:
    LeaveWatch(Client& client, Signal& wake);
    ~LeaveWatch();
    LeaveWatch(const LeaveWatch&) = delete;
    LeaveWatch& operator=(const LeaveWatch&) = delete;

   private:
    Client& client_;
    Signal& wake_;
  };

  // Ends the session: outstanding requests fail with "recv none message", the stream is closed
  // and the peer's close awaited until `deadline`. A client already ended counts as closed.
  asio::awaitable<ProtocolResult<void>> close(Clock::time_point deadline);
  bool ended() const { return ended_; }
  // Why it ended; set once `ended()`.
  const std::optional<ProtocolError>& end_reason() const { return end_reason_; }

 private:
  struct Pending {
    Completion done;
    Clock::time_point sent;
  };

  Client(std::unique_ptr<ByteStream> stream, ClientOptions options);
  static asio::awaitable<void> pump(std::shared_ptr<Client> self);
  asio::awaitable<ProtocolResult<void>> handshake();
  void queue(std::uint32_t id, std::string packet);
  void leave();
  bool flush();
  bool read_packets();
  void deliver(Packet packet);
  void expire_requests();
  void arm_watchdog();
  void end(const ProtocolError& reason);
  // The stream answered kStreamEnded or kStreamFailed.
  void stream_ended(long code);
  std::size_t max_packet() const;
  void note_progress() { last_progress_ = Clock::now(); }

  std::unique_ptr<ByteStream> stream_;
  Strand strand_;
  ClientOptions options_;
  std::optional<Limits> limits_;
  std::vector<std::pair<std::string, std::string>> extensions_;

  std::uint32_t next_id_ = 1;
  std::map<std::uint32_t, Pending> pending_;
  // Handles held or being opened, against the server's limit.
  std::uint64_t handles_ = 0;

  // Outgoing packets in order, the first partly written up to out_offset_.
  struct Outgoing {
    std::uint32_t id;
    std::string packet;
  };
  std::deque<Outgoing> out_;
  std::size_t out_offset_ = 0;

  // The packet being read: its length prefix, then its bytes.
  char header_[4] = {};
  std::size_t header_have_ = 0;
  std::size_t body_size_ = 0;
  std::size_t body_have_ = 0;
  std::unique_ptr<char[]> body_;

  Clock::time_point last_progress_;
  asio::steady_timer watchdog_;
  bool watchdog_armed_ = false;
  bool leaving_ = false;
  std::vector<Signal*> leave_watchers_;
  bool ended_ = false;
  std::optional<ProtocolError> end_reason_;  // why it ended, once it has
  bool stream_closed_ = false;
};

// Checks a reply to a request that answers with a STATUS: SSH_FX_OK is success, another status its
// "{name}: {message}" failure, another packet type "Unexpected packet".
ProtocolResult<void> expect_ok(const ReplyOutcome& reply);
// Checks a reply for the packet type the request answers with; a STATUS is its failure. The
// pointer is into `reply`.
ProtocolResult<const Packet*> expect_type(const ReplyOutcome& reply, PacketType type);
// The handle of a HANDLE reply.
ProtocolResult<std::string> handle_of(const ReplyOutcome& reply);

}  // namespace pelorn::sftp
