#pragma once
// Whole-file copies between the local file system and an SFTP session, each a detached task on the
// session's strand that reports its progress as "sftp://progress/<transferId>" events.
//
// Neither direction leaves a cut file under the target's name: a download is written to a
// temporary local file, an upload to a temporary remote file in the target's folder, and each
// takes the target's place only when complete (keeping an existing target's mode). An upload onto
// a symbolic link writes the file the link names, its temporary file in that file's folder, and
// leaves the link as it is; a link that names nothing is refused. However a transfer ends before
// that (a failure, or its connection being ended from our side, which stops it), it removes its
// temporary file before it reports the end and lets go of the session: only a connection already
// gone leaves one on the server, and its failure names it for the user to remove; or a server
// without OpenSSH's rename that refuses the plain one after the target was removed for it: the
// temporary file then holds the only content left, and the failure names it. The one exception:
// an upload whose temporary file the server refuses (a folder the user may not write in, a full
// quota) writes the target file in place, as a plain upload does, when that is a regular file or
// none is there, and its failure says that the target is incomplete.
//
// Requests are pipelined (up to kTransferDepth in flight) and local reads and writes run on the
// blocking pool; the events still come one per 32 KiB of the source, in order, whatever the size
// of the requests: the page's accounting does not depend on how the bytes travel. What the
// pipelines leave in the allocator goes back once no transfer runs (transfer_memory.hpp).
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/app_handle.hpp"
#include "bridge/json_writer.hpp"
#include "sftp/error.hpp"
#include "sftp/session.hpp"

namespace pelorn::sftp {

// The progress events' grain: one event per this much of the source.
inline constexpr std::uint64_t kTransferChunk = 32 * 1024;
// What one READ or WRITE of a transfer moves (less when the server's limits say so).
inline constexpr std::size_t kTransferRequest = 256 * 1024;
inline constexpr std::size_t kTransferDepth = 64;
// A transfer's last events are kept for a page that subscribes once it has the id (a small file
// is done before that), and let go of a while after the end.
inline constexpr std::size_t kHeldProgressBytes = 4 * 1024;
inline constexpr std::chrono::seconds kHeldProgressRelease{60};
// An upload's temporary name carries this many random hexadecimal digits (".pelorn-<digits>.part").
inline constexpr std::size_t kUploadTemporaryRandomChars = 16;

struct TransferProgress {
  std::string transfer_id;
  std::string remote_path;
  std::uint64_t transferred = 0;
  std::uint64_t total = 0;
  bool done = false;
  std::optional<std::string> error;  // only in the final event of a failed transfer
};
// {"transferId","remotePath","transferred","total","done"} and, for a failure, "error".
void write_json(bridge::JsonWriter& w, const TransferProgress& p);
std::string progress_event_name(std::string_view transfer_id);

// The bytes at the target so far: ranges may complete in any order, the count is the unbroken
// prefix from the start.
class CompletedRanges {
 public:
  void add(std::uint64_t offset, std::uint64_t length);
  std::uint64_t contiguous() const { return contiguous_; }

 private:
  std::uint64_t contiguous_ = 0;
  std::map<std::uint64_t, std::uint64_t> ahead_;  // offset -> end, past the prefix
};

// A transfer's events.
class ProgressEvents {
 public:
  ProgressEvents(bridge::AppHandle& app, std::string transfer_id, std::string remote_path);
  void set_total(std::uint64_t total) { progress_.total = total; }
  // `transferred` bytes from the start are at the target: one event per chunk boundary passed.
  void advance(std::uint64_t transferred);
  // The source ended with `transferred` bytes at the target: an event for a last partial chunk,
  // then the done event.
  void finish(std::uint64_t transferred);
  // The one final event of a failed transfer.
  void failed(const SftpError& error);

 private:
  void emit();

  bridge::AppHandle& app_;
  const std::string event_;
  TransferProgress progress_;
  std::uint64_t reached_ = 0;  // what advance() was told last
};

// Start the copy and return at once; the task holds its own reference to the session.
void start_upload(std::shared_ptr<SftpSession> session, bridge::AppHandle& app, std::string transfer_id,
                  std::string local_path, std::string remote_path);
void start_download(std::shared_ptr<SftpSession> session, bridge::AppHandle& app, std::string transfer_id,
                    std::string remote_path, std::string local_path);

}  // namespace pelorn::sftp
