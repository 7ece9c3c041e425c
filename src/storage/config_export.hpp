#pragma once
// What the configuration file carries, and how it merges back into a database.
//
// The payload is one JSON object {"servers":[…],"groups":[…],"portForwards":[…],"settings":[…]}:
// every row of those tables, each row an object of all its columns by their database names in
// ascending byte order (INTEGER, REAL and TEXT as JSON values; BLOB, NULL and non-finite numbers
// as null). Secrets never enter it: they live in the credential store, and the legacy sealed
// columns are BLOBs.
//
// An import merges only groups and servers. The payload is read from a file the user was handed,
// so the reader keeps no tree of it: it walks the text once to check its shape and again for each
// step of the merge, holding one batch of elements at a time, and the text itself is inflated anew
// for each walk rather than held whole. The merge takes the database in turns of a few
// milliseconds, so the window's own commands are answered while a large import runs.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/json_writer.hpp"
#include "storage/catalogue_records.hpp"
#include "storage/crypto.hpp"
#include "storage/db.hpp"
#include "util/files.hpp"
#include "util/result.hpp"

namespace pelorn::storage {

// Refused before reading: far beyond any sealed payload the gzip reader would inflate.
inline constexpr std::uintmax_t kMaxConfigFileBytes = std::uintmax_t{320} << 20;

// The longest text of a group or server that an import takes, which is the longest a save keeps;
// an element with a longer one is skipped.
inline constexpr std::size_t kMaxElementTextBytes = kMaxCatalogueTextBytes;

struct ImportCounts {
  std::uint32_t imported = 0;
  std::uint32_t skipped = 0;
};
void write_json(bridge::JsonWriter& w, const ImportCounts& counts);

// The most groups and servers together that an import takes: each merged element costs a few
// statements (some 30 µs), and a tiny file that inflates to millions of `{}` would keep an import
// running for an hour. No real catalogue comes near it.
inline constexpr std::size_t kMaxImportElements = 100000;

// Where the payload's text goes as it is written, a piece at a time (valid only during the call);
// an error stops the export and is its answer.
using PayloadSink = std::function<Result<void>(std::string_view piece)>;

// The rows of one query as a JSON array onto `out`. A failure to prepare is the error; a failure
// while stepping ends the array with the rows read before it. `after_row`, when given, is called
// after each row (to hand on what `out` holds, so that the rows are never held whole); false ends
// the array there, unclosed.
StorageResult<void> export_query_json(Db& db, std::string_view sql, bridge::JsonWriter& out,
                                      const std::function<bool()>& after_row = {});
// The whole payload, handed to `sink` a piece at a time.
Result<void> export_payload(Db& db, const PayloadSink& sink);
// The whole payload's JSON text at once.
Result<std::string> export_payload_json(Db& db);

// Why the database cannot be exported as a file that its import takes back whole, or nothing: more
// groups and servers than an import takes, a payload longer than it inflates, a text of a group or
// server longer than it reads. Reads the payload once without holding it; the error is a database
// fault's text.
Result<std::optional<std::string>> export_refusal(Db& db);

// The payload's JSON text as a walk reads it from its start: a text in memory, or the gzip member
// it inflates from (unseal_config's), held in memory or in a scratch file, a piece at a time.
class PayloadText {
 public:
  static PayloadText of(std::string_view json) { return PayloadText(json, {}, nullptr); }
  static PayloadText inflated_from(ByteView gzip_member) { return PayloadText({}, gzip_member, nullptr); }
  // The file must outlive the PayloadText.
  static PayloadText inflated_from(const util::ScratchFile& gzip_member) { return PayloadText({}, {}, &gzip_member); }

  std::string_view json() const { return json_; }
  std::optional<ByteView> gzip_member() const { return member_; }
  const util::ScratchFile* spooled_member() const { return spooled_; }

 private:
  PayloadText(std::string_view json, std::optional<ByteView> member, const util::ScratchFile* spooled)
      : json_(json), member_(member), spooled_(spooled) {}
  std::string_view json_;
  std::optional<ByteView> member_;
  const util::ScratchFile* spooled_;
};

// Whether the text is a payload: an object with the four members, each exactly once and each an
// array. Other members are ignored. The error is the reader's text with its line and column,
// e.g. "missing field `servers` at line 1 column 42", or the decompressor's text for a member
// that does not inflate (which comes first, wherever the member is damaged).
Result<void> check_export_payload(const PayloadText& payload);
inline Result<void> check_export_payload(std::string_view json) {
  return check_export_payload(PayloadText::of(json));
}

// How the merge gets the database, one turn at a time: the lender runs `work` inside a write
// transaction of its own making and commits it, also after `work` failed (a failed statement
// undoes only itself), and between two turns others get theirs. Answers the failure of `work`,
// else that of the transaction.
using DbWork = std::function<StorageResult<void>(Db&)>;
using DbTurns = std::function<StorageResult<void>(const DbWork& work)>;
// The lender of a database nobody else uses: every turn its own transaction on `db`.
StorageResult<void> turn_in_transaction(Db& db, const DbWork& work);

// Told of each element that was not imported, or imported without the parent group or group it
// names, and why: "group" or "server", its place in its array (from 1) and what became of it,
// e.g. "not imported: its port 70000 is outside 0-65535" or "imported at the top level: its parent
// group g is in neither the file nor the database".
using ElementNote =
    std::function<void(std::string_view kind, std::size_t position, const std::string& note)>;

// Merges the payload's groups, then its servers, in any order the file lists them. A payload that
// is not an export fails with NotAnExport, check_export_payload's text, before anything is
// written. An existing id is left alone when `on_conflict` is exactly "skip" and otherwise
// replaced in place: its row takes the file's fields and keeps the rest (a server's forwarding
// rules, secrets and last connection). An element that makes no row (not an object, no id) or one
// the catalogue cannot read back (a port or sort order that is no integer, a port outside
// 0-65535, a sort order beyond 32 bits, a text longer than a walk keeps) is counted as skipped,
// whatever `on_conflict` says; an existing row of its id stays as it is. So is a server or group
// under a skipped group that the database does not have. A parent group, group or bastion that
// will be in neither the file's rows nor the database is left out of the row (the group goes to
// the top level, the server is ungrouped or goes direct), and so is a parent that would close a
// loop of parents; the element counts as imported. Each turn merges for a few milliseconds;
// `counts` holds what the committed turns did, also on failure, and rows merged before a failure
// stay. Whether a parent closes a loop is judged against the links as they stand when its link is
// written, whatever others changed meanwhile; a group moved since it went in whose link would now
// close one stays where it was moved.
StorageResult<void> import_records(const DbTurns& turns, const PayloadText& payload, std::string_view on_conflict,
                                   ImportCounts& counts, const ElementNote& note = {});
// The same into a database nobody else uses.
StorageResult<void> import_records(Db& db, std::string_view json, std::string_view on_conflict,
                                   ImportCounts& counts);

// Replaces the file whole with `bytes` (0600), or leaves the old one; a link at the path is
// followed to the file it leads to. A target that is no regular file is refused with
// "not a regular file: {path}", otherwise the error is the system's text.
Result<void> write_config_file(const std::filesystem::path& path, ByteView bytes);
// The same in two steps, for a file too large to hold whole: where it goes (refused as above before
// anything is written), then the file written there by `fill`, a piece at a time.
Result<std::filesystem::path> config_file_target(const std::filesystem::path& path);
Result<void> write_config_file(const std::filesystem::path& target,
                               const std::function<Result<void>(util::PendingFile&)>& fill);

}  // namespace pelorn::storage
