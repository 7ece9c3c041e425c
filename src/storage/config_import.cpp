// Merging a configuration file's groups and servers into the database.
#include "storage/config_export.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "storage/payload_walk.hpp"
#include "util/time.hpp"

namespace pelorn::storage {

namespace {

// A failed existence query counts as "not there": the insert that follows reports the real fault.
bool row_exists(Db& db, std::string_view sql, const std::string& id) {
  auto count = db.query_one(sql, {id}, [](const Row& r) { return r.int64(0); });
  return count && *count > 0;
}

StorageResult<void> merge_group(Db& db, const Element& e, bool skip_existing, ImportCounts& counts) {
  const std::string id = e.text("id").value_or("");
  const bool exists = row_exists(db, "SELECT COUNT(*) FROM groups WHERE id = ?1", id);
  if (exists && skip_existing) {
    ++counts.skipped;
    return {};
  }
  const std::string now = util::now_text();
  const std::string name = e.text("name").value_or("");
  const std::string color = e.text("color").value_or("#6366f1");
  const std::string icon = e.text("icon").value_or("folder");
  const std::optional<std::string> parent_id = e.text("parent_id");
  const std::int64_t sort_order = e.integer("sort_order").value_or(0);
  if (exists) {
    // created_at is the group's own history and survives the replacement.
    PELORN_TRY(db.execute("UPDATE groups SET name=?2, color=?3, icon=?4, parent_id=?5, sort_order=?6, "
                          "updated_at=?7 WHERE id=?1",
                          {id, name, color, icon, parent_id, sort_order, now}));
  } else {
    PELORN_TRY(db.execute("INSERT INTO groups (id, name, color, icon, parent_id, sort_order, created_at, "
                          "updated_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?7)",
                          {id, name, color, icon, parent_id, sort_order, now}));
  }
  ++counts.imported;
  return {};
}

StorageResult<void> merge_server(Db& db, const Element& e, bool skip_existing, ImportCounts& counts) {
  const std::string id = e.text("id").value_or("");
  const bool exists = row_exists(db, "SELECT COUNT(*) FROM servers WHERE id = ?1", id);
  if (exists && skip_existing) {
    ++counts.skipped;
    return {};
  }
  // Replacing goes through delete and insert, so the server's forwarding rules go with it.
  if (exists) PELORN_TRY(db.execute("DELETE FROM servers WHERE id = ?1", {id}));

  const std::string now = util::now_text();
  // The file never carries a secret: the sealed columns export as null, and a text found under
  // password_enc is not a sealed value, so the imported server starts without a legacy one.
  PELORN_TRY(db.execute(
      "INSERT INTO servers (id, name, host, port, username, auth_type, password_enc, key_path, passphrase_enc, "
      "group_id, sort_order, proxy_id, startup_cmd, encoding, tags, created_at, updated_at) "
      "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17)",
      {id, e.text("name").value_or(""), e.text("host").value_or(""), e.integer("port").value_or(22),
       e.text("username").value_or("root"), e.text("auth_type").value_or("password"), nullptr,
       e.text("key_path"), nullptr, e.text("group_id"), e.integer("sort_order").value_or(0), e.text("proxy_id"),
       e.text("startup_cmd"), e.text("encoding").value_or("UTF-8"), e.text("tags").value_or("[]"), now, now}));
  ++counts.imported;
  return {};
}

// Why an element would make a row that the catalogue's listings cannot read back, or that the
// walk could not read whole, if it would: such a row would be counted as imported yet never
// shown, and go out again with every export.
std::optional<std::string> unreadable_sort_order(const Element& e) {
  if (!e.overlong().empty())
    return fmt::format("its {} is longer than {} bytes", e.overlong(), kMaxElementTextBytes);
  const std::int64_t order = e.integer("sort_order").value_or(0);
  if (order < std::numeric_limits<std::int32_t>::min() || order > std::numeric_limits<std::int32_t>::max())
    return fmt::format("its sort order {} does not fit in 32 bits", order);
  return std::nullopt;
}

std::optional<std::string> unreadable_server(const Element& e) {
  const std::int64_t port = e.integer("port").value_or(22);
  if (port < 0 || port > 65535) return fmt::format("its port {} is outside 0-65535", port);
  return unreadable_sort_order(e);
}

struct MemberMerge {
  PayloadArray member;
  std::string_view noun;  // what SkippedElement is told
  std::string_view group_member;  // the member naming the group it goes under
  std::string_view group_noun;    // and what that group is to it
  std::optional<std::string> (*unreadable)(const Element&);
  StorageResult<void> (*merge)(Db&, const Element&, bool skip_existing, ImportCounts&);
};

constexpr MemberMerge kGroupMerge{PayloadArray::Groups, "group", "parent_id", "parent group",
                                  &unreadable_sort_order, &merge_group};
constexpr MemberMerge kServerMerge{PayloadArray::Servers, "server", "group_id", "group", &unreadable_server,
                                   &merge_server};

// The ids of the file's groups that were skipped and that the database does not have either: a
// server or subgroup under one of them has no group to go under, and is skipped too.
using MissingGroups = std::unordered_set<std::string>;

// Elements wait in a batch of bounded size; a full batch goes into the database in turns of about
// kTurnLength (each one transaction, so a commit is not paid per row), and between two turns the
// database is free for the window's commands.
constexpr std::size_t kBatchElements = 256;
constexpr std::size_t kBatchTextBytes = std::size_t{1} << 20;
constexpr std::chrono::milliseconds kTurnLength{4};

class BatchMerge {
 public:
  BatchMerge(const DbTurns& turns, const MemberMerge& kind, bool skip_existing, ImportCounts& counts,
             const SkippedElement& skipped, MissingGroups& missing_groups)
      : turns_(turns),
        kind_(kind),
        skip_existing_(skip_existing),
        counts_(counts),
        skipped_(skipped),
        missing_groups_(missing_groups) {}

  // False once a statement failed, which ends the merge.
  bool add(Element& e) {
    ++position_;
    auto why = kind_.unreadable(e);
    if (!why) why = under_missing_group(e);
    if (why) {
      skip(e, *why);
      return true;
    }
    batch_text_bytes_ += e.text_bytes();
    // The walk clears the element once handed over, so it is taken rather than copied.
    batch_.push_back(std::move(e));
    if (batch_.size() < kBatchElements && batch_text_bytes_ < kBatchTextBytes) return true;
    return flush();
  }

  bool flush() {
    std::size_t next = 0;
    while (next < batch_.size() && !failure_) {
      auto turn = turns_([&](Db& db) -> StorageResult<void> {
        const auto until = std::chrono::steady_clock::now() + kTurnLength;
        StorageResult<void> merged;
        do {
          merged = kind_.merge(db, batch_[next], skip_existing_, counts_);
          if (merged) ++next;
        } while (merged && next < batch_.size() && std::chrono::steady_clock::now() < until);
        return merged;
      });
      if (!turn) failure_ = std::move(turn).error();
    }
    batch_.clear();
    batch_text_bytes_ = 0;
    return !failure_;
  }

  std::optional<StorageError>& failure() { return failure_; }

 private:
  std::optional<std::string> under_missing_group(const Element& e) const {
    const auto group = e.text(kind_.group_member);
    if (!group || !missing_groups_.contains(*group)) return std::nullopt;
    return fmt::format("its {} {} was not imported", kind_.group_noun, *group);
  }

  void skip(const Element& e, const std::string& why) {
    ++counts_.skipped;
    if (skipped_) skipped_(kind_.noun, position_, why);
    if (kind_.member != PayloadArray::Groups) return;
    // A group the database already has stays as it is and keeps taking what goes under it.
    const std::string id = e.text("id").value_or("");
    bool exists = false;
    auto asked = turns_([&](Db& db) -> StorageResult<void> {
      exists = row_exists(db, "SELECT COUNT(*) FROM groups WHERE id = ?1", id);
      return {};
    });
    if (!asked || !exists) missing_groups_.insert(id);
  }

  const DbTurns& turns_;
  const MemberMerge& kind_;
  const bool skip_existing_;
  ImportCounts& counts_;
  const SkippedElement& skipped_;
  MissingGroups& missing_groups_;
  std::vector<Element> batch_;
  std::size_t batch_text_bytes_ = 0;
  std::size_t position_ = 0;  // of the element in its array, from 1
  std::optional<StorageError> failure_;
};

StorageResult<void> merge_member(const DbTurns& turns, const PayloadText& payload, const MemberMerge& kind,
                                 bool skip_existing, ImportCounts& counts, const SkippedElement& skipped,
                                 MissingGroups& missing_groups) {
  BatchMerge batches(turns, kind, skip_existing, counts, skipped, missing_groups);
  auto walked = walk_payload(payload, kind.member, [&](Element& e) { return batches.add(e); });
  if (walked && !batches.failure()) batches.flush();
  if (batches.failure()) return fail(std::move(*batches.failure()));
  // The text passed check_export_payload before the merge began, so a reader error here means
  // the caller skipped that check.
  if (!walked) return fail(StorageError::invalid_parameter(walked.error()));
  return {};
}
}  // namespace

Result<void> check_export_payload(const PayloadText& payload) {
  return walk_payload(payload, PayloadArray::None, [](const Element&) { return true; });
}

StorageResult<void> import_records(const DbTurns& turns, const PayloadText& payload, std::string_view on_conflict,
                                   ImportCounts& counts, const SkippedElement& skipped) {
  const bool skip_existing = on_conflict == "skip";
  MissingGroups missing_groups;
  PELORN_TRY(merge_member(turns, payload, kGroupMerge, skip_existing, counts, skipped, missing_groups));
  return merge_member(turns, payload, kServerMerge, skip_existing, counts, skipped, missing_groups);
}

StorageResult<void> turn_in_transaction(Db& db, const DbWork& work) {
  PELORN_TRY_ASSIGN(auto tx, db.begin_immediate());
  auto worked = work(db);
  auto committed = tx.commit();
  if (!worked) return worked;
  return committed;
}

StorageResult<void> import_records(Db& db, std::string_view json, std::string_view on_conflict,
                                   ImportCounts& counts) {
  const DbTurns turns = [&db](const DbWork& work) { return turn_in_transaction(db, work); };
  return import_records(turns, PayloadText::of(json), on_conflict, counts);
}

}  // namespace pelorn::storage
