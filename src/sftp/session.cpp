/*
 * Runs remote file operations for callers on any executor by moving each one onto the session's
 * strand, where the client's requests are sent and answered. A public method builds a coroutine
 * that owns the client reference and its arguments, and on_strand carries the result back. Inside
 * it, a handle is opened, used one request at a time and closed on success and failure alike.
 * TransferSlots separately rations running transfers, first come first served. Destroying the
 * session starts a background close that outlives it.
 */
#include "sftp/session.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_awaitable.hpp>
#include <optional>
#include <span>

namespace pelorn::sftp {

namespace {

// Runs `work` on the session's strand and answers its result. The public operations only build
// this awaitable (they are no coroutines of their own), so nothing they make lives inside a
// co_await expression, where g++ 12 may destroy a temporary twice.
template <class T>
asio::awaitable<T> on_strand(Strand strand, asio::awaitable<T> work) {
  // co_spawn hands results over through a default-constructed value, which Result has not.
  auto wrapped = [](asio::awaitable<T> w) -> asio::awaitable<std::optional<T>> { co_return co_await std::move(w); };
  // The lambda captures nothing and takes the work as a parameter, so the coroutine's frame owns
  // it and does not depend on the lambda object.
  auto spawned = asio::co_spawn(strand, wrapped(std::move(work)), asio::use_awaitable);
  auto out = co_await std::move(spawned);
  // The optional is filled here: if the work threw, the co_await above rethrew and this line is
  // not reached.
  co_return std::move(*out);
}

SftpError sftp_error(const ProtocolError& e) { return SftpError::protocol(e); }

// The client pointer and the path are taken by value so that they live in the coroutine's frame
// across every suspension.
asio::awaitable<SftpResult<std::vector<SftpEntry>>> list_dir_here(std::shared_ptr<Client> c, std::string path) {
  auto opening = c->open_handle(opendir_request(path), kListingHandleLimit);
  auto handle = co_await std::move(opening);
  if (!handle) co_return fail(sftp_error(handle.error()));
  std::vector<NameEntry> found;
  std::optional<ProtocolError> failure;
  for (;;) {
    auto reading = c->call(readdir_request(*handle));
    auto reply = co_await std::move(reading);
    if (reply && reply->type() == PacketType::Name) {
      auto entries = parse_name(reply->body());
      if (!entries) {
        failure = ProtocolError::other(entries.error());
        break;
      }
      for (auto& e : *entries) found.push_back(std::move(e));
      continue;
    }
    // Anything but a NAME ends the loop: an Eof status is the normal end, another failure is kept
    // as it is, and an Ok status is out of place because READDIR has to answer names or an end.
    auto status = expect_ok(reply);
    if (!status && is_eof(status.error())) break;
    failure = status ? ProtocolError::unexpected_packet() : std::move(status).error();
    break;
  }
  // The outcome is already decided, so the caller does not wait for the close.
  if (failure) {
    c->close_handle_in_background(std::move(*handle));
    co_return fail(sftp_error(*failure));
  }
  // After a full listing the close is waited for, and its failure fails the listing although all
  // names have arrived.
  auto closing = c->close_handle(std::move(*handle));
  auto closed = co_await std::move(closing);
  if (!closed) co_return fail(sftp_error(closed.error()));

  std::vector<SftpEntry> out;
  out.reserve(found.size());
  for (auto& e : found)
    if (e.filename != "." && e.filename != "..") out.push_back(map_sftp_entry(std::move(e.filename), e.attrs));
  co_return out;
}

// Serves requests whose whole answer is a STATUS: mkdir, remove and rename.
asio::awaitable<SftpResult<void>> status_request(std::shared_ptr<Client> c, Request request) {
  auto calling = c->call(std::move(request));
  auto reply = co_await std::move(calling);
  auto ok = expect_ok(reply);
  if (!ok) co_return fail(sftp_error(ok.error()));
  co_return SftpResult<void>{};
}

asio::awaitable<SftpResult<std::vector<std::uint8_t>>> read_file_here(std::shared_ptr<Client> c, std::string path) {
  auto opening = c->open_handle(open_request(path, kOpenRead, {}), kFileHandleLimit);
  auto handle = co_await std::move(opening);
  if (!handle) co_return fail(sftp_error(handle.error()));
  std::vector<std::uint8_t> bytes;
  std::optional<ProtocolError> failure;
  for (;;) {
    // The offset is the count of bytes received so far, so a short reply needs no special care: if
    // the first reply holds 20000 bytes, the next READ starts at 20000, whatever length was asked
    // for.
    auto reading = c->call(read_request(*handle, bytes.size(), static_cast<std::uint32_t>(c->read_length())));
    auto reply = co_await std::move(reading);
    if (reply && reply->type() == PacketType::Data) {
      auto data = parse_data(reply->body());
      if (!data) {
        failure = ProtocolError::other(data.error());
        break;
      }
      // Only SSH_FX_EOF ends the file; an empty piece would only be asked for again and again.
      if (data->empty()) {
        failure = ProtocolError::other("empty data reply");
        break;
      }
      // The data points into the reply, which goes at the end of this turn of the loop, so it is
      // copied out now.
      bytes.insert(bytes.end(), data->begin(), data->end());
      continue;
    }
    auto status = expect_ok(reply);
    if (!status && is_eof(status.error())) break;
    failure = status ? ProtocolError::unexpected_packet() : std::move(status).error();
    break;
  }
  // Nothing was written through this handle, so the result does not depend on how its close goes.
  c->close_handle_in_background(std::move(*handle));
  // A failure while reading is told as an I/O error with the same text; a failed open above keeps
  // its protocol error.
  if (failure) co_return fail(sftp_error(ProtocolError::io(failure->text)));
  co_return bytes;
}

asio::awaitable<SftpResult<void>> write_file_here(std::shared_ptr<Client> c, std::string path,
                                                  std::vector<std::uint8_t> data) {
  auto opening = c->open_handle(open_request(path, kOpenWrite | kOpenCreate | kOpenTruncate, {}), kFileHandleLimit);
  auto handle = co_await std::move(opening);
  if (!handle) co_return fail(sftp_error(handle.error()));
  // A view of the parameter, which stays in the coroutine's frame until the last WRITE is
  // answered.
  const auto bytes = std::span<const char>(reinterpret_cast<const char*>(data.data()), data.size());
  // One WRITE is in flight at a time. With a write length of 32768, 70000 bytes go out as 32768 at
  // 0, 32768 at 32768 and 4464 at 65536. Empty data sends no WRITE, and the open alone leaves an
  // empty file.
  for (std::size_t offset = 0; offset < bytes.size();) {
    const std::size_t piece = std::min(c->write_length(), bytes.size() - offset);
    auto writing = c->call(write_request(*handle, offset, bytes.subspan(offset, piece)));
    auto reply = co_await std::move(writing);
    auto ok = expect_ok(reply);
    if (!ok) {
      c->close_handle_in_background(std::move(*handle));
      co_return fail(SftpError::io(ok.error().text));
    }
    offset += piece;
  }
  // Only a close the server confirmed means the bytes reached the file.
  auto closing = c->close_handle(std::move(*handle));
  auto closed = co_await std::move(closing);
  if (!closed) co_return fail(SftpError::io(closed.error().text));
  co_return SftpResult<void>{};
}

asio::awaitable<SftpResult<std::string>> canonicalize_here(std::shared_ptr<Client> c, std::string path) {
  auto calling = c->call(realpath_request(path));
  auto reply = co_await std::move(calling);
  auto name = expect_type(reply, PacketType::Name);
  if (!name) co_return fail(sftp_error(name.error()));
  auto entries = parse_name((*name)->body());
  if (!entries) co_return fail(sftp_error(ProtocolError::other(entries.error())));
  // A NAME may parse well and still hold no entries, so this check must come before front().
  if (entries->empty()) co_return fail(sftp_error(ProtocolError::other("no file")));
  co_return std::move(entries->front().filename);
}

asio::awaitable<SftpResult<void>> close_here(std::shared_ptr<Client> c, Clock::time_point deadline) {
  auto closing = c->close(deadline);
  auto closed = co_await std::move(closing);
  if (!closed) co_return fail(sftp_error(closed.error()));
  co_return SftpResult<void>{};
}

}  // namespace

// ---- transfer turns ------------------------------------------------------------------------

asio::awaitable<TransferSlots::Slot> TransferSlots::acquire() {
  // A newcomer queues behind those already waiting. running_ counts the slots held and those
  // handed over but not yet taken up, so it stays within capacity_.
  if (running_ < capacity_ && waiting_.empty()) {
    ++running_;
    co_return Slot(this);
  }
  // Shared between the queue and this frame: popping it from handed_ after the wait drops only the
  // queue's reference.
  auto turn = std::make_shared<Signal>(strand_);
  waiting_.push_back(turn);
  // release() hands its slot over to the first waiter: the running count stays.
  co_await turn->wait();
  // This is the first handed-over waiter; the next one resumes once this one has taken its turn.
  handed_.pop_front();
  if (!handed_.empty()) handed_.front()->raise();
  co_return Slot(this);
}

// Called by a Slot's destructor, so a Slot must be destroyed on the strand and before its
// TransferSlots.
void TransferSlots::release() {
  if (waiting_.empty()) {
    --running_;
    return;
  }
  handed_.push_back(std::move(waiting_.front()));
  waiting_.pop_front();
  // With more than one in line, the front has been raised already and will raise the next itself.
  // If two slots are released before waiter A resumes, handed_ holds A and B with only A raised; A
  // then removes itself and raises B.
  if (handed_.size() == 1) handed_.front()->raise();
}

// ---- the session ---------------------------------------------------------------------------

SftpSession::SftpSession(std::shared_ptr<Client> client)
    : client_(std::move(client)), transfers_(client_->strand(), kMaxRunningTransfers) {}

// A destructor cannot wait, so the close runs detached. The strand is copied first because client_
// is null once moved into the coroutine, which then keeps the client alive until the close is
// over.
SftpSession::~SftpSession() {
  const Strand strand = client_->strand();
  asio::co_spawn(
      strand,
      [](std::shared_ptr<Client> c) -> asio::awaitable<void> {
        // Evaluated when the coroutine starts on the strand, so time spent queued for the strand
        // does not shorten the wait.
        auto closing = c->close(Clock::now() + kDisconnectCloseWait);
        (void)co_await std::move(closing);
      }(std::move(client_)),
      asio::detached);
}

// As with the operations below, the work holds the client but not the session: should the last
// session reference go meanwhile, the destructor closes the client under it. Callers keep their
// reference until the result is in.
asio::awaitable<SftpResult<std::vector<SftpEntry>>> SftpSession::list_dir(std::string path) {
  return on_strand(strand(), list_dir_here(client_, std::move(path)));
}

asio::awaitable<SftpResult<void>> SftpSession::mkdir(std::string path) {
  // The request's bytes are built here on the caller's thread, which needs no strand; only sending
  // it does. The empty attributes leave the folder's mode to the server.
  return on_strand(strand(), status_request(client_, mkdir_request(path, {})));
}

asio::awaitable<SftpResult<void>> SftpSession::remove(std::string path, bool is_dir) {
  return on_strand(strand(), status_request(client_, is_dir ? rmdir_request(path) : remove_request(path)));
}

// Sends the plain RENAME even where the server offers the replacing one, so an existing target is
// not meant to be overwritten.
asio::awaitable<SftpResult<void>> SftpSession::rename(std::string from, std::string to) {
  return on_strand(strand(), status_request(client_, rename_request(from, to)));
}

asio::awaitable<SftpResult<std::vector<std::uint8_t>>> SftpSession::read_file(std::string path) {
  return on_strand(strand(), read_file_here(client_, std::move(path)));
}

asio::awaitable<SftpResult<void>> SftpSession::write_file(std::string path, std::vector<std::uint8_t> data) {
  return on_strand(strand(), write_file_here(client_, std::move(path), std::move(data)));
}

asio::awaitable<SftpResult<std::string>> SftpSession::canonicalize(std::string path) {
  return on_strand(strand(), canonicalize_here(client_, std::move(path)));
}

asio::awaitable<SftpResult<void>> SftpSession::close(Clock::time_point deadline) {
  return on_strand(strand(), close_here(client_, deadline));
}

// The count includes this parameter, so a caller must move its reference in: a copy it kept would
// make the count 2, and success would be answered with no close awaited.
asio::awaitable<SftpResult<void>> release_sftp_session(std::shared_ptr<SftpSession> session,
                                                       Clock::time_point deadline) {
  // Out of the registry, the count can only fall: one means nobody else can still be using it.
  if (session.use_count() != 1) co_return SftpResult<void>{};
  // The parameter keeps the session alive until the close has answered.
  auto closing = session->close(deadline);
  co_return co_await std::move(closing);
}

}  // namespace pelorn::sftp
