#include "sftp/channel_stream.hpp"

#include <libssh/callbacks.h>

#include <functional>
#include <optional>

namespace pelorn::sftp {

namespace {

constexpr const char* kSubsystem = "sftp";

class ChannelStream final : public ByteStream {
 public:
  explicit ChannelStream(std::unique_ptr<ssh::Channel> channel)
      : channel_(std::move(channel)), conn_(channel_->connection()) {
    // The connection waits for the channel to close before it disconnects, so the client can
    // finish on the server (an upload's temporary file removed) first.
    tenant_.emplace(conn_, [this] {
      ending_told_ = true;
      if (ending_) ending_();
    });
    callbacks_.userdata = this;
    // What arrives stays in libssh's buffer, and its window, until the client reads it.
    callbacks_.channel_data_function = [](ssh_session, ssh_channel, void*, std::uint32_t, int, void* self) -> int {
      static_cast<ChannelStream*>(self)->arrived_ = true;
      return 0;
    };
    callbacks_.channel_eof_function = [](ssh_session, ssh_channel, void* self) {
      static_cast<ChannelStream*>(self)->arrived_ = true;
    };
    callbacks_.channel_close_function = [](ssh_session, ssh_channel, void* self) {
      auto* s = static_cast<ChannelStream*>(self);
      s->arrived_ = true;
      s->peer_closed_ = true;
    };
    ssh_callbacks_init(&callbacks_);
    ssh_set_channel_callbacks(channel_->get(), &callbacks_);
  }

  ~ChannelStream() override {
    // libssh keeps a channel freed before the server closed it, and would call these then.
    ssh_remove_channel_callbacks(channel_->get(), &callbacks_);
  }

  const Strand& executor() const override { return conn_.strand(); }

  long write_some(std::span<const char> bytes) override {
    if (!usable()) return kStreamFailed;
    if (ssh_channel_is_closed(channel_->get())) return kStreamEnded;
    const int w = ssh_channel_write(channel_->get(), bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    conn_.settle();
    if (w == SSH_ERROR) return kStreamFailed;
    return w;
  }

  long read_some(std::span<char> into) override {
    if (!usable()) return kStreamFailed;
    // Reading an empty channel makes libssh poll the socket: only read when something came.
    if (!arrived_) return 0;
    const int n = ssh_channel_read_nonblocking(channel_->get(), into.data(), static_cast<std::uint32_t>(into.size()), 0);
    conn_.settle();
    if (n > 0) {
      // Less than asked for: libssh holds nothing more of it.
      if (static_cast<std::size_t>(n) < into.size()) arrived_ = false;
      return n;
    }
    if (n == 0) {
      if (ssh_channel_is_eof(channel_->get()) || ssh_channel_is_closed(channel_->get())) return kStreamEnded;
      arrived_ = false;
      return 0;
    }
    if (n == SSH_EOF) return kStreamEnded;
    return usable() ? kStreamEnded : kStreamFailed;
  }

  asio::awaitable<void> activity() override { co_await conn_.activity(); }
  void wake() override { conn_.wake(); }
  std::uint64_t wake_count() const override { return conn_.wake_count(); }
  asio::awaitable<void> bulk_room() override { co_await conn_.bulk_room(); }

  asio::awaitable<Result<void>> close(Clock::time_point deadline) override {
    auto closed = co_await close_channel(deadline);
    tenant_.reset();
    co_return closed;
  }

  std::string error_text() const override { return conn_.failure_text(); }

  void on_ending(std::function<void()> ending) override {
    ending_ = std::move(ending);
    if (ending_told_) ending_();
  }

 private:
  bool usable() const { return conn_.alive(); }

  asio::awaitable<Result<void>> close_channel(Clock::time_point deadline) {
    if (!usable() || peer_closed_ || ssh_channel_is_closed(channel_->get())) co_return Result<void>{};
    ssh_channel ch = channel_->get();
    if (ssh_channel_close(ch) == SSH_ERROR) {
      conn_.settle();
      // A connection that went away meanwhile has closed the channel with it.
      if (!usable()) co_return Result<void>{};
      co_return fail(conn_.failure_text());
    }
    conn_.settle();
    const bool& peer_closed = peer_closed_;
    // Named: g++ 12 may destroy a temporary inside a co_await expression twice.
    std::function<int()> step = [this, &peer_closed] { return peer_closed || !usable() ? SSH_OK : SSH_AGAIN; };
    co_await conn_.until(step, SSH_AGAIN, deadline);
    co_return Result<void>{};
  }

  std::unique_ptr<ssh::Channel> channel_;
  ssh::Connection& conn_;
  std::function<void()> ending_;
  bool ending_told_ = false;
  // Goes before the channel, which keeps the connection alive.
  std::optional<ssh::Connection::Tenant> tenant_;
  ssh_channel_callbacks_struct callbacks_{};
  bool arrived_ = true;  // whatever came before the callbacks were in place
  bool peer_closed_ = false;
};

asio::awaitable<ssh::SshResult<std::unique_ptr<ByteStream>>> open_on_owner(std::shared_ptr<ssh::Connection> conn) {
  using Out = ssh::SshResult<std::unique_ptr<ByteStream>>;
  auto refused = [&] { return Out(fail(ssh::SshError::channel(conn->failure_text()))); };
  auto channel = conn->new_channel();
  if (!channel) co_return refused();
  ssh_channel raw = channel->get();
  std::function<int()> open = [raw] { return ssh_channel_open_session(raw); };
  if (co_await conn->until(open, SSH_AGAIN) != SSH_OK) co_return refused();
  std::function<int()> subsystem = [raw] { return ssh_channel_request_subsystem(raw, kSubsystem); };
  if (co_await conn->until(subsystem, SSH_AGAIN) != SSH_OK) co_return refused();
  co_return Out(std::make_unique<ChannelStream>(std::move(channel)));
}

}  // namespace

asio::awaitable<ssh::SshResult<std::unique_ptr<ByteStream>>> open_sftp_channel(std::shared_ptr<ssh::Connection> conn) {
  co_return co_await ssh::on_owner(conn, open_on_owner(conn));
}

}  // namespace pelorn::sftp
