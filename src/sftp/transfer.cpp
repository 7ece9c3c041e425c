#include "sftp/transfer.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <deque>
#include <limits>

#include "sftp/local_file.hpp"
#include "sftp/transfer_memory.hpp"
#include "util/runtime.hpp"
#include "util/uuid.hpp"

namespace pelorn::sftp {

// ---- events --------------------------------------------------------------------------------

void write_json(bridge::JsonWriter& w, const TransferProgress& p) {
  w.begin_object()
      .field("transferId", p.transfer_id)
      .field("remotePath", p.remote_path)
      .field("transferred", p.transferred)
      .field("total", p.total)
      .field("done", p.done);
  if (p.error) w.field("error", *p.error);
  w.end_object();
}

std::string progress_event_name(std::string_view transfer_id) { return "sftp://progress/" + std::string(transfer_id); }

void CompletedRanges::add(std::uint64_t offset, std::uint64_t length) {
  if (length == 0) return;
  if (offset > contiguous_) {
    auto& end = ahead_[offset];
    end = std::max(end, offset + length);
    return;
  }
  contiguous_ = std::max(contiguous_, offset + length);
  // Ranges that came early join the prefix once it reaches them.
  for (auto it = ahead_.begin(); it != ahead_.end() && it->first <= contiguous_; it = ahead_.erase(it))
    contiguous_ = std::max(contiguous_, it->second);
}

ProgressEvents::ProgressEvents(bridge::AppHandle& app, std::string transfer_id, std::string remote_path)
    : app_(app), event_(progress_event_name(transfer_id)) {
  progress_.transfer_id = std::move(transfer_id);
  progress_.remote_path = std::move(remote_path);
}

void ProgressEvents::advance(std::uint64_t transferred) {
  reached_ = std::max(reached_, transferred);
  while (progress_.transferred + kTransferChunk <= reached_) {
    progress_.transferred += kTransferChunk;
    emit();
  }
}

void ProgressEvents::finish(std::uint64_t transferred) {
  advance(transferred);
  if (progress_.transferred < reached_) {
    progress_.transferred = reached_;
    emit();
  }
  progress_.done = true;
  emit();
}

void ProgressEvents::failed(const SftpError& error) {
  progress_.transferred = reached_;
  progress_.done = false;
  progress_.error = error.text();
  emit();
}

void ProgressEvents::emit() { (void)app_.emit_held(event_, bridge::to_json_text(progress_), kHeldProgressBytes); }

namespace {

// Lets go of what is still held for a transfer's events once nobody can be about to subscribe.
void release_held_later(bridge::AppHandle& app, std::string event) {
  auto timer = std::make_shared<asio::steady_timer>(util::runtime().io(), kHeldProgressRelease);
  timer->async_wait([timer, &app, event = std::move(event)](asio::error_code) { app.drop_held(event); });
}

// Replies of a transfer's requests, as they come, for the transfer's loop to take.
struct Inbox {
  struct Done {
    std::uint64_t offset;
    std::uint64_t length;
    ReplyOutcome reply;
  };
  explicit Inbox(const Strand& strand) : signal(strand) {}
  Signal signal;
  std::deque<Done> done;

  Completion completion_for(std::uint64_t offset, std::uint64_t length, const std::shared_ptr<Inbox>& self) {
    return [self, offset, length](ReplyOutcome reply) {
      self->done.push_back({offset, length, std::move(reply)});
      self->signal.raise();
    };
  }
  asio::awaitable<Done> next() {
    while (done.empty()) co_await signal.wait();
    co_return take();
  }
  // The next reply, or none once `c` is asked to leave (its signal watched by a LeaveWatch).
  asio::awaitable<std::optional<Done>> next_unless_leaving(const Client& c) {
    while (done.empty() && !c.leaving()) co_await signal.wait();
    if (c.leaving()) co_return std::nullopt;
    co_return take();
  }

 private:
  Done take() {
    Done d = std::move(done.front());
    done.pop_front();
    return d;
  }
};

// How a transfer ends when its connection is being ended from our side.
SftpError left_with_connection() { return SftpError::protocol(ProtocolError::connection_closed()); }

// How a transfer ends when its connection ended between two of its requests (while it read or
// wrote its local file): with the end's own cause, which the refusal of a request sent after it
// ("session closed") would hide.
SftpError ended_under_it(const Client& c) { return SftpError::protocol(*c.end_reason()); }

// The permission bits of a mode, set-id and sticky bits included.
constexpr std::uint32_t kModeBits = 07777;

bool is_directory(const Attributes& attrs) { return attrs.permissions && S_ISDIR(*attrs.permissions); }

// ---- upload --------------------------------------------------------------------------------

// WRITEs the whole source from `fd`; answers the bytes the server confirmed. Giving up (a failure,
// or the client asked to leave) takes back the WRITEs still queued, so that the tidying up that
// follows reaches the server right behind those it already has.
asio::awaitable<SftpResult<std::uint64_t>> send_file(Client& c, const std::string& handle, int fd,
                                                     ProgressEvents& events) {
  const std::size_t piece = std::min(kTransferRequest, c.write_length());
  auto inbox = std::make_shared<Inbox>(c.strand());
  const Client::LeaveWatch watch(c, inbox->signal);
  CompletedRanges written;
  std::map<std::uint64_t, std::uint32_t> unanswered;  // offset -> request id
  auto give_up = [&](SftpError error) {
    std::vector<std::uint32_t> ids;
    for (const auto& [offset, id] : unanswered) ids.push_back(id);
    c.withdraw(ids);
    return SftpResult<std::uint64_t>(fail(std::move(error)));
  };
  std::uint64_t next = 0;
  bool source_ended = false;
  for (;;) {
    while (!source_ended && unanswered.size() < kTransferDepth && !c.leaving()) {
      Request write = write_request(handle, next, piece);
      std::span<char> data = write.reserved();
      auto read = co_await util::on_blocking_pool([fd, data, next] { return read_at(fd, data, next); });
      if (!read) co_return give_up(SftpError::os(read.error()));
      if (*read == 0) {
        source_ended = true;
        break;
      }
      if (*read < piece) write.shrink_reserved(*read);
      // The connection takes bulk data only as fast as it drains, so a keystroke in the terminal
      // on the same connection finds little queued ahead of it.
      co_await c.bulk_room();
      if (c.leaving()) break;
      if (c.ended()) co_return give_up(ended_under_it(c));
      unanswered[next] = c.send(std::move(write), inbox->completion_for(next, *read, inbox));
      next += *read;
    }
    if (unanswered.empty() && source_ended) break;
    auto d = co_await inbox->next_unless_leaving(c);
    if (!d) co_return give_up(left_with_connection());
    unanswered.erase(d->offset);
    auto ok = expect_ok(d->reply);
    if (!ok) co_return give_up(SftpError::protocol(ok.error()));
    written.add(d->offset, d->length);
    events.advance(written.contiguous());
  }
  co_return written.contiguous();
}

// Where an upload is written until it is complete: a name of fixed length in the target's folder
// (so a legal target name never makes it too long, and the rename stays within one file system),
// hidden from ordinary listings.
std::string upload_temporary_path(std::string_view remote_path) {
  std::string random = util::random_uuid();
  std::erase(random, '-');
  random.resize(kUploadTemporaryRandomChars);
  const auto slash = remote_path.rfind('/');
  const std::string_view folder = slash == std::string_view::npos ? "" : remote_path.substr(0, slash + 1);
  return std::string(folder) + ".pelorn-" + random + ".part";
}

// The server's answers for a file it may not create where it was asked (OpenSSH's for EACCES and
// EPERM, and its catch-all for EROFS, EDQUOT and ENOSPC); a folder that is not there is not one.
bool refuses_new_files(const ProtocolError& e) {
  if (e.kind != ProtocolError::Kind::Status) return false;
  return e.status == static_cast<std::uint32_t>(StatusCode::PermissionDenied) ||
         e.status == static_cast<std::uint32_t>(StatusCode::Failure);
}

// What the server's STAT says of an upload's target before the upload begins.
struct TargetState {
  bool exists = false;
  bool is_directory = false;
  std::optional<std::uint32_t> permissions;
};

// A STATUS answer means there is nothing there to keep (or nothing we may look at); only the
// session's own failure is an error.
ProtocolResult<TargetState> target_state(const ReplyOutcome& reply) {
  auto packet = expect_type(reply, PacketType::Attrs);
  if (!packet) {
    if (packet.error().kind == ProtocolError::Kind::Status) return TargetState{};
    return fail(std::move(packet).error());
  }
  auto attrs = parse_attrs((*packet)->body());
  if (!attrs) return fail(ProtocolError::other(attrs.error()));
  return TargetState{true, is_directory(*attrs), attrs->permissions};
}

// How many links an upload follows to the file they name: the kernel's own bound for a path.
constexpr int kMaxLinksFollowed = 40;

// Where a link's text leads: it is read from the folder the link is in.
std::string link_destination(std::string_view link, std::string_view text) {
  const auto slash = link.rfind('/');
  if (text.starts_with('/') || slash == std::string_view::npos) return std::string(text);
  return std::string(link.substr(0, slash + 1)) + std::string(text);
}

// The file an upload onto the link `link` writes, as sftp's put and an editor writing in place do:
// the one at the end of its chain of links, found a link at a time (SFTP v3 has READLINK, and not
// every server's REALPATH follows links), and what it is. A chain that ends in nothing is refused,
// as a file made there could be anywhere; a loop is ELOOP.
struct NamedFile {
  std::string path;
  TargetState state;
};
asio::awaitable<SftpResult<NamedFile>> follow_links(Client& c, const std::string& link) {
  std::string at = link;
  for (int followed = 0; followed < kMaxLinksFollowed; ++followed) {
    auto reading = c.call(readlink_request(at));
    const ReplyOutcome read = co_await std::move(reading);
    auto name = expect_type(read, PacketType::Name);
    if (!name) co_return fail(SftpError::protocol(name.error()));
    auto entries = parse_name((*name)->body());
    if (!entries) co_return fail(SftpError::protocol(ProtocolError::other(entries.error())));
    if (entries->empty()) co_return fail(SftpError::protocol(ProtocolError::other("no link text")));
    const std::string next = link_destination(at, entries->front().filename);
    auto looking = c.call(lstat_request(next));
    const ReplyOutcome looked = co_await std::move(looking);
    auto packet = expect_type(looked, PacketType::Attrs);
    if (!packet) {
      const ProtocolError& e = packet.error();
      if (e.kind == ProtocolError::Kind::Status && e.status == static_cast<std::uint32_t>(StatusCode::NoSuchFile))
        co_return fail(SftpError::link_to_nothing(link, next));
      co_return fail(SftpError::protocol(e));
    }
    auto attrs = parse_attrs((*packet)->body());
    if (!attrs) co_return fail(SftpError::protocol(ProtocolError::other(attrs.error())));
    if (attrs->permissions && S_ISLNK(*attrs->permissions)) {
      at = next;
      continue;
    }
    co_return NamedFile{next, TargetState{true, is_directory(*attrs), attrs->permissions}};
  }
  co_return fail(SftpError::os(ELOOP));
}

// What a file that is not a regular one is, as a refusal names it.
std::string_view file_kind(std::uint32_t mode) {
  switch (mode & S_IFMT) {
    case S_IFLNK: return "a symbolic link";
    case S_IFIFO: return "a named pipe";
    case S_IFCHR:
    case S_IFBLK: return "a device";
    case S_IFSOCK: return "a socket";
    case S_IFDIR: return "a folder";
  }
  return "not a regular file";
}

// How the target may be opened in place, its folder having refused the temporary file, by the
// server's LSTAT of it: a regular file as it is, a missing one created exclusively (so that nothing
// put there meanwhile is followed). A link found here (one put in the file's place since the
// upload followed the links to it) is not written through: its target may be anywhere. A pipe
// or a device would wait for a reader or take the bytes somewhere else. Answers the open flags, the refusal, or
// nothing when the server would not say (the folder's refusal then stands).
asio::awaitable<std::optional<SftpResult<std::uint32_t>>> in_place_open_flags(Client& c, const std::string& path) {
  using Out = std::optional<SftpResult<std::uint32_t>>;
  auto looking = c.call(lstat_request(path));
  auto reply = co_await std::move(looking);
  auto packet = expect_type(reply, PacketType::Attrs);
  if (!packet) {
    const ProtocolError& e = packet.error();
    if (e.kind != ProtocolError::Kind::Status) co_return Out(fail(SftpError::protocol(e)));
    if (e.status == static_cast<std::uint32_t>(StatusCode::NoSuchFile))
      co_return Out(kOpenWrite | kOpenCreate | kOpenTruncate | kOpenExclusive);
    co_return std::nullopt;
  }
  auto attrs = parse_attrs((*packet)->body());
  if (!attrs) co_return Out(fail(SftpError::protocol(ProtocolError::other(attrs.error()))));
  // A server may leave the mode out: it has not said what the target is, and the folder's refusal
  // stands rather than a guess.
  if (!attrs->permissions) co_return std::nullopt;
  if (S_ISREG(*attrs->permissions)) co_return Out(kOpenWrite | kOpenTruncate);
  co_return Out(fail(SftpError::not_written_in_place(path, file_kind(*attrs->permissions))));
}

// How putting the temporary file in the target's place went.
struct Replacement {
  ProtocolResult<void> renamed;
  // The old target was removed first, so a failed rename leaves the new content only in the
  // temporary file.
  bool target_removed = false;
};

// Puts the finished temporary file in the target's place in one step where the server can;
// otherwise the target goes first, since the plain RENAME refuses an existing one.
asio::awaitable<Replacement> replace_target(Client& c, const std::string& temporary, const std::string& target) {
  if (c.offers(kPosixRenameExtension, kPosixRenameVersion)) {
    auto renaming = c.call(posix_rename_request(temporary, target));
    const ReplyOutcome renamed = co_await std::move(renaming);
    co_return Replacement{expect_ok(renamed)};
  }
  auto removing = c.call(remove_request(target));
  // A target that is not there is what the rename wants.
  const ReplyOutcome removed = co_await std::move(removing);
  auto renaming = c.call(rename_request(temporary, target));
  const ReplyOutcome renamed = co_await std::move(renaming);
  co_return Replacement{expect_ok(renamed), expect_ok(removed).ok()};
}

asio::awaitable<SftpResult<void>> upload(SftpSession& session, ProgressEvents& events, const std::string& local_path,
                                         const std::string& remote_path) {
  Client& c = session.client();
  auto source = co_await util::on_blocking_pool([&local_path] { return open_local_source(local_path); });
  if (!source) co_return fail(SftpError::os(source.error()));
  events.set_total(source->size);
  // The bytes go to a temporary file that replaces the target only once complete: an upload cut
  // short leaves the target as it was. The target's LSTAT goes out with the open, in one round trip.
  std::string written = remote_path;  // the file the upload writes: the target, or the one its link names
  std::string temporary = upload_temporary_path(written);
  auto stat_inbox = std::make_shared<Inbox>(c.strand());
  c.send(lstat_request(remote_path), stat_inbox->completion_for(0, 0, stat_inbox));
  // As OpenSSH's sftp does: a private file does not become readable to others on the server (its
  // umask still applies).
  Attributes attrs;
  attrs.permissions = source->permissions;
  const auto open_temporary = [&] {
    return c.open_handle(open_request(temporary, kOpenWrite | kOpenCreate | kOpenTruncate | kOpenExclusive, attrs),
                         kFileHandleLimit);
  };
  auto opening = open_temporary();
  auto handle = co_await std::move(opening);
  auto target = target_state((co_await stat_inbox->next()).reply);

  SftpResult<void> outcome;
  if (target && target->permissions && S_ISLNK(*target->permissions)) {
    // A link stays a link: the file it names is written, its temporary file beside that one so the
    // rename stays within the file's own file system. The one made beside the link goes first.
    if (handle) {
      c.close_handle_in_background(*handle);
      auto removing = c.call(remove_request(temporary));
      (void)co_await std::move(removing);
    }
    handle = ProtocolResult<std::string>(fail(ProtocolError::other("no temporary file")));
    auto named = co_await follow_links(c, remote_path);
    if (!named) {
      outcome = fail(std::move(named).error());
    } else {
      written = std::move(named->path);
      target = named->state;
      temporary = upload_temporary_path(written);
      if (!target->is_directory) {
        auto reopening = open_temporary();
        handle = co_await std::move(reopening);
      }
    }
  }
  bool in_place = false;
  if (!outcome) {
    // The links named nothing to write.
  } else if (!target) {
    outcome = fail(SftpError::protocol(target.error()));
  } else if (target->is_directory) {
    // Renaming a file over a folder would fail only after the whole upload.
    outcome = fail(SftpError::os(EISDIR));
  } else if (!handle && refuses_new_files(handle.error())) {
    // A folder the user may not write in (a configuration file they were given write access to in
    // a folder of root's) or a full quota refuses the temporary file: the target is then written in
    // place, as a plain upload does, and a failure leaves it cut short. A read-only mount refuses
    // that open too, and its answer is the upload's.
    auto flags = co_await in_place_open_flags(c, written);
    if (flags && !*flags) {
      outcome = fail(std::move(*flags).error());
    } else if (flags) {
      in_place = true;
      auto reopening = c.open_handle(open_request(written, **flags, attrs), kFileHandleLimit);
      handle = co_await std::move(reopening);
    }
  }
  if (outcome && !handle) outcome = fail(SftpError::protocol(handle.error()));

  std::uint64_t sent_bytes = 0;
  bool target_removed = false;
  if (outcome) {
    // An existing target keeps its mode, exactly: the open's mode went through the server's umask.
    // Best effort, as a server may not let a file's mode be set; the handle's requests are taken
    // in order, so this lands before the first byte.
    if (target->exists && target->permissions && !in_place) {
      Attributes keep;
      keep.permissions = *target->permissions & kModeBits;
      c.send(fsetstat_request(*handle, keep), [](const ReplyOutcome&) {});
    }
    auto sent = co_await send_file(c, *handle, source->fd.get(), events);
    if (!sent) {
      c.close_handle_in_background(*handle);
      outcome = fail(std::move(sent).error());
    } else {
      sent_bytes = *sent;
      // Only a close the server confirmed means every byte reached the file.
      auto closing = c.close_handle(*handle);
      auto closed = co_await std::move(closing);
      if (!closed) outcome = fail(SftpError::protocol(closed.error()));
      else if (!in_place) {
        auto replacing = replace_target(c, temporary, written);
        auto replaced = co_await std::move(replacing);
        if (!replaced.renamed) {
          outcome = fail(SftpError::protocol(replaced.renamed.error()));
          target_removed = replaced.target_removed;
        }
      }
    }
  } else if (handle) {
    c.close_handle_in_background(*handle);
  }
  auto close_source = [fd = std::move(source->fd)]() mutable { fd.reset(); };
  co_await util::on_blocking_pool(std::move(close_source));
  if (outcome) {
    events.finish(sent_bytes);
    co_return outcome;
  }
  if (in_place && handle) {
    // The target itself was emptied when it was opened: the failure says so.
    SftpError error = std::move(outcome).error();
    error.detail += "; " + written +
                    " was being written in place, as its folder takes no new file, and is now incomplete";
    co_return fail(std::move(error));
  }
  if (target_removed) {
    // The old content is gone and the temporary file holds the new: it stays, and is named.
    SftpError error = std::move(outcome).error();
    error.detail += "; " + written + " was removed for the rename, and the new content is kept in " + temporary;
    co_return fail(std::move(error));
  }
  // Before the failure is told and the session let go of: the last holder's going closes the
  // channel, and a request still queued then would never reach the server. Only a connection
  // already gone leaves the file behind, and then the failure says where, for the user to remove.
  if (handle) {
    auto removing = c.call(remove_request(temporary));
    const ReplyOutcome removed = co_await std::move(removing);
    auto gone = expect_ok(removed);
    if (!gone && !(gone.error().kind == ProtocolError::Kind::Status &&
                   gone.error().status == static_cast<std::uint32_t>(StatusCode::NoSuchFile))) {
      SftpError error = std::move(outcome).error();
      error.detail += "; the partial upload is left in " + temporary;
      co_return fail(std::move(error));
    }
  }
  co_return outcome;
}

// ---- download ------------------------------------------------------------------------------

// READs the whole remote file into `target`; answers the bytes written. `size` is what the stat
// said, when it said anything.
asio::awaitable<SftpResult<std::uint64_t>> receive_file(Client& c, const std::string& handle,
                                                        std::optional<std::uint64_t> size, DownloadTarget& target,
                                                        ProgressEvents& events) {
  const std::size_t piece = std::min(kTransferRequest, c.read_length());
  auto inbox = std::make_shared<Inbox>(c.strand());
  const Client::LeaveWatch watch(c, inbox->signal);
  CompletedRanges written;
  // Only SSH_FX_EOF ends the file; a short reply leaves the rest of its range to ask for again.
  std::uint64_t end = std::numeric_limits<std::uint64_t>::max();
  std::deque<std::pair<std::uint64_t, std::uint64_t>> rest;
  // Reads run ahead as far as the stat's size (one more, starting at it, meets the end) and past
  // the data received by a stretch that doubles with each full reply beyond it: a small file costs
  // two reads at once, not a pipeline's worth, and a file without a size still fills the pipeline.
  const std::uint64_t expected_end = size.value_or(0);
  std::uint64_t furthest = 0;
  std::uint64_t ahead = 1;  // pieces
  auto may_ask = [&](std::uint64_t offset) { return offset <= expected_end || offset < furthest + ahead * piece; };
  std::uint64_t next = 0;
  std::size_t in_flight = 0;
  for (;;) {
    while (in_flight < kTransferDepth) {
      std::uint64_t offset = 0, length = 0;
      if (!rest.empty()) {
        std::tie(offset, length) = rest.front();
        rest.pop_front();
        if (offset >= end) continue;
      } else if (next < end && may_ask(next)) {
        offset = next;
        // Up to the stat's size exactly, so the read that meets the end goes out with the others
        // instead of after a short reply.
        length = next < expected_end ? std::min<std::uint64_t>(piece, expected_end - next) : piece;
        next += length;
      } else {
        break;
      }
      if (c.ended()) co_return fail(ended_under_it(c));
      c.send(read_request(handle, offset, static_cast<std::uint32_t>(length)),
             inbox->completion_for(offset, length, inbox));
      ++in_flight;
    }
    if (in_flight == 0) break;
    auto next_reply = co_await inbox->next_unless_leaving(c);
    if (!next_reply) co_return fail(left_with_connection());
    Inbox::Done& d = *next_reply;
    --in_flight;
    auto packet = expect_type(d.reply, PacketType::Data);
    if (!packet) {
      if (is_eof(packet.error())) {
        end = std::min(end, d.offset);
        continue;
      }
      co_return fail(SftpError::protocol(packet.error()));
    }
    auto data = parse_data((*packet)->body());
    if (!data) co_return fail(SftpError::protocol(ProtocolError::other(data.error())));
    if (data->empty() || data->size() > d.length)
      co_return fail(SftpError::protocol(ProtocolError::other("data reply of " + std::to_string(data->size()) +
                                                              " bytes for a read of " + std::to_string(d.length))));
    const std::span<const char> bytes(data->data(), data->size());
    auto wrote = co_await util::on_blocking_pool([&target, bytes, offset = d.offset] { return target.write_at(bytes, offset); });
    if (!wrote) co_return fail(SftpError::os(wrote.error()));
    if (bytes.size() < d.length) rest.emplace_back(d.offset + bytes.size(), d.length - bytes.size());
    else if (d.offset + d.length > expected_end) ahead = std::min<std::uint64_t>(ahead * 2, kTransferDepth);
    furthest = std::max(furthest, d.offset + bytes.size());
    written.add(d.offset, bytes.size());
    events.advance(written.contiguous());
  }
  co_return written.contiguous();
}

asio::awaitable<SftpResult<void>> download(SftpSession& session, ProgressEvents& events,
                                           const std::string& remote_path, const std::string& local_path) {
  Client& c = session.client();
  if (!check_local_path(local_path)) co_return fail(SftpError::os(EINVAL));
  // The open goes out right behind the stat: one round trip for both, which a folder of small
  // files feels. The stat still decides first.
  auto stat_inbox = std::make_shared<Inbox>(c.strand());
  c.send(stat_request(remote_path), stat_inbox->completion_for(0, 0, stat_inbox));
  auto opening = c.open_handle(open_request(remote_path, kOpenRead, {}), kFileHandleLimit);
  auto handle = co_await std::move(opening);
  const Inbox::Done stated = co_await stat_inbox->next();
  auto failed = [&](SftpError e) {
    if (handle) c.close_handle_in_background(*handle);
    return SftpResult<void>(fail(std::move(e)));
  };
  auto stat_packet = expect_type(stated.reply, PacketType::Attrs);
  if (!stat_packet) co_return failed(SftpError::protocol(stat_packet.error()));
  auto attrs = parse_attrs((*stat_packet)->body());
  if (!attrs) co_return failed(SftpError::protocol(ProtocolError::other(attrs.error())));
  // Reading a folder would fail only after the target was touched.
  if (is_directory(*attrs)) co_return failed(SftpError::os(EISDIR));
  if (!handle) co_return fail(SftpError::protocol(handle.error()));
  events.set_total(attrs->size.value_or(0));

  auto created = co_await util::on_blocking_pool([&local_path] { return DownloadTarget::create(local_path); });
  if (!created) co_return failed(SftpError::os(created.error()));
  auto target = std::make_unique<DownloadTarget>(std::move(created).value());
  auto received = co_await receive_file(c, *handle, attrs->size, *target, events);
  c.close_handle_in_background(*handle);
  // Moving the finished file onto its name, or removing an unfinished one, is file-system work.
  auto finish = [ok = received.ok(), t = std::move(target)]() mutable {
    OsResult<void> committed = ok ? t->commit() : OsResult<void>{};
    t.reset();
    return committed;
  };
  auto committed = co_await util::on_blocking_pool(std::move(finish));
  if (!received) co_return fail(std::move(received).error());
  if (!committed) co_return fail(SftpError::os(committed.error()));
  events.finish(*received);
  co_return SftpResult<void>{};
}

// ---- tasks ---------------------------------------------------------------------------------

enum class Direction { Up, Down };

asio::awaitable<void> transfer_task(std::shared_ptr<SftpSession> session, bridge::AppHandle* app,
                                    std::string transfer_id, Direction direction, std::string local_path,
                                    std::string remote_path) {
  ProgressEvents events(*app, transfer_id, remote_path);
  {
    // Held until upload() or download() has returned, its pipeline freed with them; waiting its
    // turn counts too, so a batch of files gives the memory back once, after the last.
    const TransferMemory::Running running = transfer_memory().running();
    // Waiting its turn, a transfer holds no handle and no file.
    auto slot = co_await session->transfers().acquire();
    SftpResult<void> outcome;
    if (session->client().leaving()) {
      // Its turn came as its connection is being ended: it does not begin.
      outcome = fail(left_with_connection());
    } else if (direction == Direction::Up) {
      outcome = co_await upload(*session, events, local_path, remote_path);
    } else {
      outcome = co_await download(*session, events, remote_path, local_path);
    }
    if (!outcome) events.failed(outcome.error());
  }
  release_held_later(*app, progress_event_name(transfer_id));
}

}  // namespace

void start_upload(std::shared_ptr<SftpSession> session, bridge::AppHandle& app, std::string transfer_id,
                  std::string local_path, std::string remote_path) {
  const Strand strand = session->strand();
  asio::co_spawn(strand,
                 transfer_task(std::move(session), &app, std::move(transfer_id), Direction::Up, std::move(local_path),
                               std::move(remote_path)),
                 asio::detached);
}

void start_download(std::shared_ptr<SftpSession> session, bridge::AppHandle& app, std::string transfer_id,
                    std::string remote_path, std::string local_path) {
  const Strand strand = session->strand();
  asio::co_spawn(strand,
                 transfer_task(std::move(session), &app, std::move(transfer_id), Direction::Down,
                               std::move(local_path), std::move(remote_path)),
                 asio::detached);
}

}  // namespace pelorn::sftp
