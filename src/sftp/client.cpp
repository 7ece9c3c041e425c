#include "sftp/client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <vector>

#include "sftp/signal.hpp"

namespace pelorn::sftp {

namespace {

// Replies read in one turn of the pump before the others on the strand get theirs.
constexpr int kPacketsPerTurn = 16;
// INIT waits under this id: VERSION carries none, and request ids never take it.
constexpr std::uint32_t kVersionId = 0;
// What a WRITE packet needs besides its data: length, type, id, handle, offset, data length.
constexpr std::size_t kRequestOverhead = 1024;

}  // namespace

Client::Client(std::unique_ptr<ByteStream> stream, ClientOptions options)
    : stream_(std::move(stream)),
      strand_(stream_->executor()),
      options_(options),
      last_progress_(Clock::now()),
      watchdog_(strand_) {}

Client::~Client() { watchdog_.cancel(); }

asio::awaitable<ProtocolResult<std::shared_ptr<Client>>> Client::start(std::unique_ptr<ByteStream> stream,
                                                                       ClientOptions options) {
  std::shared_ptr<Client> client(new Client(std::move(stream), options));
  const Strand strand = client->strand_;
  // Only the strand holds the client until it has started: a client that fails to start goes,
  // with its channel, on the strand.
  auto on_strand = [](std::shared_ptr<Client> c) -> asio::awaitable<std::optional<ProtocolResult<std::shared_ptr<Client>>>> {
    c->stream_->on_ending([weak = std::weak_ptr<Client>(c)] {
      if (auto self = weak.lock()) self->leave();
    });
    asio::co_spawn(c->strand_, pump(c), asio::detached);
    auto started = co_await c->handshake();
    if (!started) {
      c->end(started.error());
      co_return ProtocolResult<std::shared_ptr<Client>>(fail(std::move(started).error()));
    }
    co_return ProtocolResult<std::shared_ptr<Client>>(std::move(c));
  };
  auto spawned = asio::co_spawn(strand, on_strand(std::move(client)), asio::use_awaitable);
  auto started = co_await std::move(spawned);
  co_return std::move(*started);
}

asio::awaitable<ProtocolResult<void>> Client::handshake() {
  // The pump may have met the stream's end already (its connection ended as the channel opened):
  // nothing would ever answer the INIT.
  if (ended_) co_return fail(*end_reason_);
  struct Waiter {
    explicit Waiter(const Strand& s) : signal(s) {}
    Signal signal;
    std::optional<ReplyOutcome> result;
  };
  auto waiter = std::make_shared<Waiter>(strand_);
  pending_[kVersionId] = {[waiter](ReplyOutcome r) {
                            waiter->result = std::move(r);
                            waiter->signal.raise();
                          },
                          Clock::now()};
  queue(kVersionId, init_request().finish(kVersionId));
  flush();
  arm_watchdog();
  while (!waiter->result) co_await waiter->signal.wait();
  auto reply = expect_type(*waiter->result, PacketType::Version);
  if (!reply) co_return fail(std::move(reply).error());
  auto version = parse_version((*reply)->body());
  if (!version) co_return fail(ProtocolError::other(version.error()));
  extensions_ = version->extensions;

  for (const auto& [name, data] : version->extensions) {
    if (name != kLimitsExtension || data != kLimitsVersion) continue;
    auto asking = call(limits_request());
    auto answer = co_await std::move(asking);
    auto limits_reply = expect_type(answer, PacketType::ExtendedReply);
    if (!limits_reply) co_return fail(std::move(limits_reply).error());
    auto limits = parse_limits((*limits_reply)->body());
    if (!limits) co_return fail(ProtocolError::other(limits.error()));
    limits_ = *limits;
  }
  co_return ProtocolResult<void>{};
}

std::uint32_t Client::send(Request request, Completion done) {
  if (ended_) {
    done(fail(ProtocolError::session_closed()));
    return kVersionId;
  }
  const std::uint32_t id = next_id_++;
  if (next_id_ == kVersionId) next_id_ = kVersionId + 1;
  pending_[id] = {std::move(done), Clock::now()};
  queue(id, std::move(request).finish(id));
  flush();
  arm_watchdog();
  return id;
}

void Client::withdraw(std::span<const std::uint32_t> ids) {
  auto withdrawn = [&](const Outgoing& o) { return std::find(ids.begin(), ids.end(), o.id) != ids.end(); };
  // A packet partly written must be completed, or the stream would carry half a packet.
  const auto from = out_.begin() + (out_offset_ > 0 ? 1 : 0);
  for (auto it = from; it != out_.end();) {
    if (withdrawn(*it)) {
      pending_.erase(it->id);
      it = out_.erase(it);
    } else {
      ++it;
    }
  }
}

void Client::leave() {
  if (leaving_) return;
  leaving_ = true;
  for (Signal* wake : leave_watchers_) wake->raise();
}

Client::LeaveWatch::LeaveWatch(Client& client, Signal& wake) : client_(client), wake_(wake) {
  client_.leave_watchers_.push_back(&wake_);
  if (client_.leaving_) wake_.raise();
}

Client::LeaveWatch::~LeaveWatch() { std::erase(client_.leave_watchers_, &wake_); }

asio::awaitable<ReplyOutcome> Client::call(Request request) {
  struct Waiter {
    explicit Waiter(const Strand& s) : signal(s) {}
    Signal signal;
    std::optional<ReplyOutcome> result;
  };
  auto waiter = std::make_shared<Waiter>(strand_);
  send(std::move(request), [waiter](ReplyOutcome r) {
    waiter->result = std::move(r);
    waiter->signal.raise();
  });
  while (!waiter->result) co_await waiter->signal.wait();
  co_return std::move(*waiter->result);
}

asio::awaitable<ProtocolResult<std::string>> Client::open_handle(Request open, std::string_view limit_detail) {
  if (limits_ && limits_->max_open_handles > 0 && handles_ >= limits_->max_open_handles)
    co_return fail(ProtocolError::limit_exceeded(limit_detail));
  ++handles_;
  auto opening = call(std::move(open));
  auto reply = co_await std::move(opening);
  auto handle = handle_of(reply);
  if (!handle && handles_ > 0) --handles_;
  co_return handle;
}

asio::awaitable<ProtocolResult<void>> Client::close_handle(std::string handle) {
  auto closing = call(close_request(handle));
  auto reply = co_await std::move(closing);
  if (handles_ > 0) --handles_;
  co_return expect_ok(reply);
}

void Client::close_handle_in_background(std::string handle) {
  // The client owns its completions: `this` outlives every call of this one.
  send(close_request(handle), [this](const ReplyOutcome&) {
    if (handles_ > 0) --handles_;
  });
}

bool Client::offers(std::string_view name, std::string_view version) const {
  return std::any_of(extensions_.begin(), extensions_.end(),
                     [&](const auto& e) { return e.first == name && e.second == version; });
}

std::size_t Client::max_packet() const {
  if (limits_ && limits_->max_packet_length > 0)
    return static_cast<std::size_t>(std::min<std::uint64_t>(limits_->max_packet_length, kMaxPacketCeiling));
  return kDefaultMaxPacket;
}

std::size_t Client::read_length() const {
  std::uint64_t n = kDefaultTransferLength;
  if (limits_ && limits_->max_read_length > 0) n = limits_->max_read_length;
  return static_cast<std::size_t>(std::min<std::uint64_t>(n, max_packet()));
}

std::size_t Client::write_length() const {
  std::uint64_t n = kDefaultTransferLength;
  if (limits_ && limits_->max_write_length > 0) n = limits_->max_write_length;
  const std::size_t room = max_packet() > kRequestOverhead ? max_packet() - kRequestOverhead : 1;
  return static_cast<std::size_t>(std::min<std::uint64_t>(n, room));
}

asio::awaitable<void> Client::bulk_room() { co_await stream_->bulk_room(); }

asio::awaitable<ProtocolResult<void>> Client::close(Clock::time_point deadline) {
  end(ProtocolError::recv_none());
  if (stream_closed_) co_return ProtocolResult<void>{};
  stream_closed_ = true;
  auto closed = co_await stream_->close(deadline);
  if (!closed) co_return fail(ProtocolError::io(closed.error()));
  co_return ProtocolResult<void>{};
}

// ---- the stream ----------------------------------------------------------------------------

asio::awaitable<void> Client::pump(std::shared_ptr<Client> self) {
  ByteStream& stream = *self->stream_;
  while (!self->ended_) {
    const std::uint64_t wakes = stream.wake_count();
    bool moved = self->flush();
    moved |= self->read_packets();
    if (self->ended_) break;
    if (moved) {
      // Whoever waits for the replies just read runs before the next turn.
      co_await asio::post(self->strand_, asio::use_awaitable);
      continue;
    }
    if (stream.wake_count() == wakes) co_await stream.activity();
  }
}

void Client::queue(std::uint32_t id, std::string packet) { out_.push_back({id, std::move(packet)}); }

bool Client::flush() {
  bool moved = false;
  while (!out_.empty() && !ended_) {
    const std::string& front = out_.front().packet;
    const long w = stream_->write_some({front.data() + out_offset_, front.size() - out_offset_});
    if (w < 0) {
      stream_ended(w);
      break;
    }
    if (w == 0) break;
    moved = true;
    note_progress();
    out_offset_ += static_cast<std::size_t>(w);
    if (out_offset_ == front.size()) {
      out_.pop_front();
      out_offset_ = 0;
    }
  }
  return moved;
}

bool Client::read_packets() {
  bool moved = false;
  // Reads what has come into `into` past `have`; false when nothing has, or the stream ended.
  auto fill = [&](char* into, std::size_t size, std::size_t& have) {
    const long n = stream_->read_some({into + have, size - have});
    if (n < 0) stream_ended(n);
    if (n <= 0) return false;
    moved = true;
    note_progress();
    have += static_cast<std::size_t>(n);
    return true;
  };
  for (int packets = 0; packets < kPacketsPerTurn && !ended_;) {
    if (header_have_ < sizeof header_) {
      if (!fill(header_, sizeof header_, header_have_)) break;
      if (header_have_ < sizeof header_) continue;
      const std::uint32_t length = read_u32(header_);
      // Checked before anything is allocated: a broken or hostile length must not cost memory.
      if (length == 0 || length > max_packet() + kPacketMargin) {
        end(ProtocolError::other(fmt::format("packet length {} out of range", length)));
        break;
      }
      body_ = std::make_unique_for_overwrite<char[]>(length);
      body_size_ = length;
      body_have_ = 0;
    }
    if (!fill(body_.get(), body_size_, body_have_)) break;
    if (body_have_ < body_size_) continue;
    header_have_ = 0;
    ++packets;
    deliver(Packet(std::move(body_), body_size_));
  }
  return moved;
}

void Client::deliver(Packet packet) {
  std::uint32_t key = kVersionId;
  if (packet.type() != PacketType::Version) {
    auto id = packet.id();
    if (!id) return;  // too short to say whose it is
    key = *id;
  }
  auto it = pending_.find(key);
  // The answer to a request already given up (timed out), or to none at all.
  if (it == pending_.end()) return;
  Completion done = std::move(it->second.done);
  pending_.erase(it);
  done(std::move(packet));
}

// ---- time limit and end --------------------------------------------------------------------

void Client::expire_requests() {
  const auto now = Clock::now();
  std::vector<Completion> expired;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (now - std::max(it->second.sent, last_progress_) >= options_.request_timeout) {
      expired.push_back(std::move(it->second.done));
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& done : expired) done(fail(ProtocolError::timeout()));
}

void Client::arm_watchdog() {
  if (watchdog_armed_ || ended_ || pending_.empty()) return;
  watchdog_armed_ = true;
  // Set for the first request due; when it fires after progress, nothing is due yet and it is set
  // again, so it runs about once per time limit however many replies come.
  Clock::time_point oldest = pending_.begin()->second.sent;
  for (const auto& [id, p] : pending_) oldest = std::min(oldest, p.sent);
  watchdog_.expires_at(std::max(oldest, last_progress_) + options_.request_timeout);
  watchdog_.async_wait([weak = weak_from_this()](asio::error_code ec) {
    auto self = weak.lock();
    if (!self) return;
    self->watchdog_armed_ = false;
    if (ec) return;
    self->expire_requests();
    self->arm_watchdog();
  });
}

void Client::stream_ended(long code) {
  end(code == kStreamEnded ? ProtocolError::recv_none() : ProtocolError::io(stream_->error_text()));
}

void Client::end(const ProtocolError& reason) {
  if (ended_) return;
  ended_ = true;
  end_reason_ = reason;
  out_.clear();
  out_offset_ = 0;
  watchdog_.cancel();
  auto waiting = std::move(pending_);
  pending_.clear();
  for (auto& [id, p] : waiting) p.done(fail(reason));
  // The pump looks once more and stops.
  stream_->wake();
}

// ---- reply checks --------------------------------------------------------------------------

ProtocolResult<void> expect_ok(const ReplyOutcome& reply) {
  if (!reply) return fail(reply.error());
  if (reply->type() != PacketType::Status) return fail(ProtocolError::unexpected_packet());
  auto status = parse_status(reply->body());
  if (!status) return fail(ProtocolError::other(status.error()));
  if (status->code != static_cast<std::uint32_t>(StatusCode::Ok))
    return fail(ProtocolError::from_status(status->code, status->message));
  return {};
}

ProtocolResult<std::string> handle_of(const ReplyOutcome& reply) {
  auto packet = expect_type(reply, PacketType::Handle);
  if (!packet) return fail(std::move(packet).error());
  auto handle = parse_handle((*packet)->body());
  if (!handle) return fail(ProtocolError::other(handle.error()));
  return std::move(handle).value();
}

ProtocolResult<const Packet*> expect_type(const ReplyOutcome& reply, PacketType type) {
  if (!reply) return fail(reply.error());
  if (reply->type() == type) return &*reply;
  if (reply->type() == PacketType::Status) {
    auto status = parse_status(reply->body());
    if (!status) return fail(ProtocolError::other(status.error()));
    return fail(ProtocolError::from_status(status->code, status->message));
  }
  return fail(ProtocolError::unexpected_packet());
}

}  // namespace pelorn::sftp
