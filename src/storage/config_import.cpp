// Merging a configuration file's groups and servers into the database.
//
// A file lists its groups in any order (its own export in the order the table keeps them, where a
// subgroup made before its parent comes first), may name parents and groups it does not hold,
// and may hold a loop of parents. So no group is written under its parent until all of them are
// in: the groups go in at the top level first, their parents are set in a second walk, and the
// servers come last. Before any of that a first walk finds the groups and servers that cannot be
// imported, so that whatever goes under one of those groups, and every server whose bastion is
// not to be had, is known wherever it stands in the file.
#include "storage/config_export.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "storage/connect_texts.hpp"
#include "storage/group_parents.hpp"
#include "storage/payload_walk.hpp"
#include "util/sha256.hpp"
#include "util/time.hpp"

namespace pelorn::storage {

namespace {

// A failed existence query counts as "not there": the insert that follows reports the real fault.
bool row_exists(Db& db, std::string_view sql, const std::string& id) {
  auto count = db.query_one(sql, {id}, [](const Row& r) { return r.int64(0); });
  return count && *count > 0;
}

// What one turn of the merge did; it counts once the turn's transaction is committed.
struct TurnCounts {
  std::uint32_t imported = 0;
  std::uint32_t skipped = 0;
};

// The group goes in at the top level, whatever parent the element names: that is set once every
// group of the file is in (link_group).
StorageResult<bool> merge_group(Db& db, const Element& e, bool skip_existing, TurnCounts& counts) {
  const std::string id = e.text("id").value_or("");
  const bool exists = row_exists(db, "SELECT COUNT(*) FROM groups WHERE id = ?1", id);
  if (exists && skip_existing) {
    ++counts.skipped;
    return false;
  }
  const std::string now = util::now_text();
  const std::string name = e.text("name").value_or("");
  const std::string color = e.text("color").value_or("#6366f1");
  const std::string icon = e.text("icon").value_or("folder");
  const std::int64_t sort_order = e.integer("sort_order").value_or(0);
  if (exists) {
    // created_at is the group's own history and survives the replacement.
    PELORN_TRY(db.execute("UPDATE groups SET name=?2, color=?3, icon=?4, parent_id=NULL, sort_order=?5, "
                          "updated_at=?6 WHERE id=?1",
                          {id, name, color, icon, sort_order, now}));
  } else {
    PELORN_TRY(db.execute("INSERT INTO groups (id, name, color, icon, parent_id, sort_order, created_at, "
                          "updated_at) VALUES (?1,?2,?3,?4,NULL,?5,?6,?6)",
                          {id, name, color, icon, sort_order, now}));
  }
  ++counts.imported;
  return true;
}

StorageResult<bool> merge_server(Db& db, const Element& e, bool skip_existing, TurnCounts& counts) {
  const std::string id = e.text("id").value_or("");
  const bool exists = row_exists(db, "SELECT COUNT(*) FROM servers WHERE id = ?1", id);
  if (exists && skip_existing) {
    ++counts.skipped;
    return false;
  }
  const std::string now = util::now_text();
  // Its group was looked for before; one the window deleted since leaves it ungrouped, as deleting
  // the group a moment later would have.
  if (exists) {
    // In place, so that what the file does not carry stays: the server's forwarding rules (which a
    // delete would take along), the keys of its stored secrets and its legacy ones, its last
    // connection and its creation time.
    PELORN_TRY(db.execute(
        "UPDATE servers SET name=?2, host=?3, port=?4, username=?5, auth_type=?6, key_path=?7, "
        "group_id=(SELECT id FROM groups WHERE id = ?8), sort_order=?9, proxy_id=?10, startup_cmd=?11, encoding=?12, "
        "tags=?13, updated_at=?14 WHERE id=?1",
        {id, e.text("name").value_or(""), e.text("host").value_or(""), e.integer("port").value_or(22),
         e.text("username").value_or("root"), e.text("auth_type").value_or("password"), e.text("key_path"),
         e.text("group_id"), e.integer("sort_order").value_or(0), e.text("proxy_id"), e.text("startup_cmd"),
         e.text("encoding").value_or("UTF-8"), e.text("tags").value_or("[]"), now}));
    ++counts.imported;
    return true;
  }
  // The file never carries a secret: the sealed columns export as null, and a text found under
  // password_enc is not a sealed value, so the imported server starts without a legacy one.
  PELORN_TRY(db.execute(
      "INSERT INTO servers (id, name, host, port, username, auth_type, password_enc, key_path, passphrase_enc, "
      "group_id, sort_order, proxy_id, startup_cmd, encoding, tags, created_at, updated_at) "
      "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,(SELECT id FROM groups WHERE id = ?10),?11,?12,?13,?14,?15,?16,?17)",
      {id, e.text("name").value_or(""), e.text("host").value_or(""), e.integer("port").value_or(22),
       e.text("username").value_or("root"), e.text("auth_type").value_or("password"), nullptr,
       e.text("key_path"), nullptr, e.text("group_id"), e.integer("sort_order").value_or(0), e.text("proxy_id"),
       e.text("startup_cmd"), e.text("encoding").value_or("UTF-8"), e.text("tags").value_or("[]"), now, now}));
  ++counts.imported;
  return true;
}

// Why a number member cannot be the integer in [min, max] the row holds, or nothing. An absent
// one takes its default; one of another kind is never taken for it. `outside` words a value
// beyond the range, the value in its placeholder.
template <class Outside>
std::optional<std::string> number_fault(const Element& e, std::string_view member, std::string_view label,
                                        std::int64_t min, std::int64_t max, const Outside& outside) {
  const Element::Value* value = e.member(member);
  if (value == nullptr) return std::nullopt;
  if (const auto* n = std::get_if<std::int64_t>(value)) {
    if (*n >= min && *n <= max) return std::nullopt;
    return outside(std::to_string(*n));
  }
  if (const auto* text = std::get_if<std::string>(value))
    return fmt::format("its {} {} is not an integer", label, shown_text(*text));
  const auto& other = std::get<Element::Other>(*value);
  if (other.integer) return outside(other.shown);
  return fmt::format("its {} {} is not an integer", label, other.shown);
}

// Why an element makes no row, or one that the catalogue's listings cannot read back, or that the
// walk could not read whole, if it does: such a row would be counted as imported yet never be
// shown, or be shown as something the file does not hold, and go out again with every export.
std::optional<std::string> unreadable_group(const Element& e) {
  if (e.not_object()) return fmt::format("it is {}, not an object", *e.not_object());
  if (!e.overlong().empty())
    return fmt::format("its {} is longer than {} bytes", e.overlong(), kMaxElementTextBytes);
  if (e.text("id").value_or("").empty()) return std::string("it has no id");
  return number_fault(e, "sort_order", "sort order", std::numeric_limits<std::int32_t>::min(),
                      std::numeric_limits<std::int32_t>::max(),
                      [](const std::string& n) { return fmt::format("its sort order {} does not fit in 32 bits", n); });
}

std::optional<std::string> unreadable_server(const Element& e) {
  if (auto why = unreadable_group(e)) return why;
  if (auto why = number_fault(e, "port", "port", 0, 65535,
                              [](const std::string& n) { return fmt::format("its port {} is outside 0-65535", n); }))
    return why;
  // A server that the catalogue would show with one host and connect to another.
  return connect_text_refusal("its", e.text("host").value_or(""), e.text("username").value_or(""),
                              e.text("key_path"));
}

// ---- the groups, as the merge places them ------------------------------------------------------

// A group's or server's id as the merge remembers it. It keeps one for every group and server of
// the file and of the database, and ids are texts of any length, so it keeps a digest of each
// instead: 128 bits of SHA-256, far beyond any chance of two ids meeting.
using IdKey = std::array<unsigned char, 16>;

IdKey key_of(std::string_view id) {
  util::Sha256 sha;
  sha.update(id);
  const auto digest = sha.digest();
  IdKey key;
  std::copy_n(digest.begin(), key.size(), key.begin());
  return key;
}

struct IdKeyHash {
  std::size_t operator()(const IdKey& key) const {
    std::size_t h;
    std::memcpy(&h, key.data(), sizeof h);
    return h;
  }
};

// Every group the merge deals with, by key: those of the file, those of the database and the
// parents they name. The database's parent links form a forest, kept as the trees' members
// (union-find), so that a link of a group that has no parent yet is refused exactly when it would
// close a loop: when the parent is already in the group's tree.
class GroupPlaces {
 public:
  struct Group {
    bool in_database = false;   // before the import
    bool left_out = false;      // not imported, and not in the database either
    bool has_parent = false;    // in the database, as the forest last read it
    std::uint32_t file_elements = 0;  // of this id that are to be imported
    std::uint32_t merged_at = 0;      // the position of the element merged last, or 0
  };

  std::uint32_t node(const IdKey& key) {
    auto [it, added] = index_.try_emplace(key, static_cast<std::uint32_t>(groups_.size()));
    if (added) {
      groups_.emplace_back();
      tree_.push_back(it->second);
      tree_size_.push_back(1);
    }
    return it->second;
  }
  std::optional<std::uint32_t> find(const IdKey& key) const {
    const auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    return it->second;
  }
  Group& operator[](std::uint32_t n) { return groups_[n]; }
  // Whether the group is in the database once the groups are merged.
  bool present(std::uint32_t n) const { return groups_[n].in_database || groups_[n].merged_at != 0; }

  bool same_tree(std::uint32_t a, std::uint32_t b) { return root(a) == root(b); }
  // Every group on its own again, with no parent, for the links to be read anew.
  void unlink_all() {
    for (std::uint32_t n = 0; n < groups_.size(); ++n) {
      groups_[n].has_parent = false;
      tree_[n] = n;
      tree_size_[n] = 1;
    }
  }
  void join(std::uint32_t a, std::uint32_t b) {
    a = root(a);
    b = root(b);
    if (a == b) return;
    if (tree_size_[a] < tree_size_[b]) std::swap(a, b);
    tree_[b] = a;
    tree_size_[a] += tree_size_[b];
  }

 private:
  std::uint32_t root(std::uint32_t n) {
    while (tree_[n] != n) {
      tree_[n] = tree_[tree_[n]];
      n = tree_[n];
    }
    return n;
  }

  std::unordered_map<IdKey, std::uint32_t, IdKeyHash> index_;
  std::vector<Group> groups_;
  std::vector<std::uint32_t> tree_;
  std::vector<std::uint32_t> tree_size_;
};

// What the first walk learns of each group element, by position.
struct SurveyedGroup {
  std::uint32_t node;
  std::optional<std::uint32_t> parent;
  bool unreadable = false;
  bool refused = false;  // not to be imported: unreadable, or under a group that is left out
};

// What it learns of each server element: enough to tell which servers the merge will have once it
// is done, and so which bastions are there to use.
struct SurveyedServer {
  IdKey key;
  std::optional<std::uint32_t> group;
  bool unreadable = false;
};

// ---- merging in turns --------------------------------------------------------------------------

// One element into the database; true when it wrote the element's row.
using MergeStep = std::function<StorageResult<bool>(Db&, const Element&, bool skip_existing, TurnCounts&)>;

// Elements wait in a batch of bounded size; a full batch goes into the database in turns of about
// kTurnLength (each one transaction, so a commit is not paid per row), and between two turns the
// database is free for the window's commands.
constexpr std::size_t kBatchElements = 256;
constexpr std::size_t kBatchTextBytes = std::size_t{1} << 20;
constexpr std::chrono::milliseconds kTurnLength{4};

class BatchMerge {
 public:
  BatchMerge(const DbTurns& turns, MergeStep step, bool skip_existing, ImportCounts& counts)
      : turns_(turns), step_(step), skip_existing_(skip_existing), counts_(counts) {}

  // False once a statement failed, which ends the merge.
  bool add(Element& e, std::size_t position) {
    batch_text_bytes_ += e.text_bytes();
    // The walk clears the element once handed over, so it is taken rather than copied.
    batch_.push_back({std::move(e), position});
    if (batch_.size() < kBatchElements && batch_text_bytes_ < kBatchTextBytes) return true;
    return flush();
  }

  bool flush() {
    std::size_t next = 0;
    while (next < batch_.size() && !failure_) {
      TurnCounts turn_counts;
      std::vector<std::size_t> written;
      std::optional<StorageError> failed;
      // The step's failure is kept aside: what ran before it in the turn is committed all the
      // same, and counts; a turn whose transaction fails counts nothing.
      auto turn = turns_([&](Db& db) -> StorageResult<void> {
        const auto until = std::chrono::steady_clock::now() + kTurnLength;
        do {
          auto merged = step_(db, batch_[next].element, skip_existing_, turn_counts);
          if (!merged) {
            failed = std::move(merged).error();
            break;
          }
          if (*merged) written.push_back(batch_[next].position);
          ++next;
        } while (next < batch_.size() && std::chrono::steady_clock::now() < until);
        return {};
      });
      if (!turn) {
        // A statement that failed so badly that SQLite undid the transaction tells more than the
        // commit that then found none.
        failure_ = failed ? std::move(failed) : std::move(turn).error();
        break;
      }
      counts_.imported += turn_counts.imported;
      counts_.skipped += turn_counts.skipped;
      written_.insert(written_.end(), written.begin(), written.end());
      if (failed) failure_ = std::move(failed);
    }
    batch_.clear();
    batch_text_bytes_ = 0;
    return !failure_;
  }

  std::optional<StorageError>& failure() { return failure_; }
  // The positions of the elements whose rows were written, in order, taken by the caller.
  std::vector<std::size_t> take_written() { return std::exchange(written_, {}); }

 private:
  struct Pending {
    Element element;
    std::size_t position;
  };

  const DbTurns& turns_;
  const MergeStep step_;
  const bool skip_existing_;
  ImportCounts& counts_;
  std::vector<Pending> batch_;
  std::size_t batch_text_bytes_ = 0;
  std::vector<std::size_t> written_;
  std::optional<StorageError> failure_;
};

// One walk over the groups or the servers: `decide` says for each element, by its position from
// 1, whether `step` takes it (after changing it as it likes); the steps run in batches. `written`
// is told the positions of the elements whose rows were written.
template <class Decide>
StorageResult<void> merge_walk(const DbTurns& turns, const PayloadText& payload, PayloadArray member, MergeStep step,
                               bool skip_existing, ImportCounts& counts, Decide&& decide,
                               std::vector<std::size_t>* written = nullptr) {
  BatchMerge batches(turns, step, skip_existing, counts);
  std::size_t position = 0;
  auto walked = walk_payload(payload, member, [&](Element& e) {
    ++position;
    if (!decide(e, position)) return true;
    const bool more = batches.add(e, position);
    if (written)
      for (const std::size_t p : batches.take_written()) written->push_back(p);
    return more;
  });
  if (walked && !batches.failure()) batches.flush();
  if (written)
    for (const std::size_t p : batches.take_written()) written->push_back(p);
  if (batches.failure()) return fail(std::move(*batches.failure()));
  // The first walk read the whole text, so a reader error here is one of reading it again.
  if (!walked) return fail(StorageError::invalid_parameter(walked.error()));
  return {};
}

class Merge {
 public:
  Merge(const DbTurns& turns, const PayloadText& payload, std::string_view on_conflict, ImportCounts& counts,
        const ElementNote& note)
      : turns_(turns), payload_(payload), skip_existing_(on_conflict == "skip"), counts_(counts), note_(note) {}

  StorageResult<void> run() {
    PELORN_TRY(survey());
    PELORN_TRY(read_database_groups());
    PELORN_TRY(read_database_servers());
    leave_out_what_cannot_be_imported();
    find_bastions();
    // A walk over the whole text costs as much as the text is long, whatever it finds in it.
    if (!surveyed_.empty()) PELORN_TRY(merge_groups());
    if (any_parent_) PELORN_TRY(link_groups());
    return merge_servers();
  }

 private:
  void tell(std::string_view kind, std::size_t position, const std::string& what) {
    if (note_) note_(kind, position, what);
  }
  void skip(std::string_view kind, std::size_t position, const std::string& why) {
    ++counts_.skipped;
    tell(kind, position, "not imported: " + why);
  }

  // The first walk: every group element's id and parent, every server element's id and group, and
  // whether each can be read back. It reads the whole text, so it is also the check that the text
  // is an export, before anything is written.
  StorageResult<void> survey() {
    const ElementSink servers = [&](Element& e) {
      SurveyedServer server{key_of(e.text("id").value_or(""))};
      if (const auto group = e.text("group_id")) server.group = places_.node(key_of(*group));
      server.unreadable = unreadable_server(e).has_value();
      surveyed_servers_.push_back(server);
      return true;
    };
    const ElementSink groups = [&](Element& e) {
      SurveyedGroup group{places_.node(key_of(e.text("id").value_or("")))};
      if (const auto parent = e.text("parent_id")) group.parent = places_.node(key_of(*parent));
      group.unreadable = unreadable_group(e).has_value();
      surveyed_.push_back(group);
      return true;
    };
    auto walked = walk_payload(payload_, servers, groups);
    if (!walked) return fail(StorageError::not_an_export(walked.error()));
    return {};
  }

  // Every stored group to `take`, with its parent if it has one.
  template <class Take>
  StorageResult<void> read_stored_groups(Db& db, Take&& take) {
    PELORN_TRY_ASSIGN(auto stmt, db.prepare("SELECT id, parent_id FROM groups"));
    while (true) {
      PELORN_TRY_ASSIGN(const bool has_row, stmt.step());
      if (!has_row) return {};
      const Row r = stmt.row();
      const std::string id = r.text(0);
      const auto parent = r.optional_text(1);
      if (r.error()) return fail(*r.error());
      const std::uint32_t n = places_.node(key_of(id));
      take(n, parent ? std::optional(places_.node(key_of(*parent))) : std::nullopt);
    }
  }

  StorageResult<void> read_database_groups() {
    // A group missed here would have its servers imported without it: a read that fails fails
    // the import.
    return turns_([&](Db& db) {
      return read_stored_groups(db, [&](std::uint32_t n, std::optional<std::uint32_t>) {
        places_[n].in_database = true;
      });
    });
  }

  StorageResult<void> read_database_servers() {
    return turns_([&](Db& db) -> StorageResult<void> {
      PELORN_TRY_ASSIGN(auto stmt, db.prepare("SELECT id FROM servers"));
      // A bastion missed here would be dropped from the servers that use it.
      while (true) {
        PELORN_TRY_ASSIGN(const bool has_row, stmt.step());
        if (!has_row) return {};
        const Row r = stmt.row();
        const std::string id = r.text(0);
        if (r.error()) return fail(*r.error());
        bastions_[key_of(id)] = true;
      }
    });
  }

  // The servers there once the merge is done: those of the database, and those of the file that
  // are imported. A server's bastion must be one of them.
  void find_bastions() {
    for (const SurveyedServer& server : surveyed_servers_) {
      const bool imported = !server.unreadable && !(server.group && places_[*server.group].left_out);
      bastions_[server.key] = bastions_[server.key] || imported;
    }
    surveyed_servers_ = {};
  }

  // A group that cannot be imported and that the database does not have takes along everything
  // under it, wherever that stands in the file: its subgroups (and theirs), and later its servers.
  void leave_out_what_cannot_be_imported() {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> children;  // parent node, element index
    for (std::uint32_t i = 0; i < surveyed_.size(); ++i) {
      ++places_[surveyed_[i].node].file_elements;
      if (surveyed_[i].parent) children.emplace_back(*surveyed_[i].parent, i);
    }
    std::sort(children.begin(), children.end());
    std::vector<std::uint32_t> left_out;
    auto refuse = [&](std::uint32_t i) {
      surveyed_[i].refused = true;
      auto& group = places_[surveyed_[i].node];
      if (--group.file_elements == 0 && !group.in_database && !group.left_out) {
        group.left_out = true;
        left_out.push_back(surveyed_[i].node);
      }
    };
    for (std::uint32_t i = 0; i < surveyed_.size(); ++i)
      if (surveyed_[i].unreadable) refuse(i);
    while (!left_out.empty()) {
      const std::uint32_t parent = left_out.back();
      left_out.pop_back();
      auto it = std::lower_bound(children.begin(), children.end(), std::pair<std::uint32_t, std::uint32_t>{parent, 0});
      for (; it != children.end() && it->first == parent; ++it)
        if (!surveyed_[it->second].refused) refuse(it->second);
    }
  }

  StorageResult<void> merge_groups() {
    std::vector<std::size_t> merged;
    PELORN_TRY(merge_walk(
        turns_, payload_, PayloadArray::Groups, &merge_group, skip_existing_, counts_,
        [&](Element& e, std::size_t position) {
          const SurveyedGroup& group = surveyed_[position - 1];
          if (!group.refused) {
            any_parent_ = any_parent_ || group.parent.has_value();
            return true;
          }
          if (auto why = unreadable_group(e))
            skip("group", position, *why);
          else
            skip("group", position, fmt::format("its parent group {} was not imported", *e.text("parent_id")));
          return false;
        },
        &merged));
    for (const std::size_t position : merged)
      places_[surveyed_[position - 1].node].merged_at = static_cast<std::uint32_t>(position);
    return {};
  }

  // The second walk: each merged group goes under its parent, unless that is nowhere or would
  // make a loop.
  StorageResult<void> link_groups() {
    ImportCounts uncounted;  // linking imports nothing more
    const MergeStep link = [this](Db& db, const Element& e, bool, TurnCounts&) { return link_group(db, e); };
    return merge_walk(turns_, payload_, PayloadArray::Groups, link, skip_existing_, uncounted,
                      [&](Element& e, std::size_t position) {
                        const SurveyedGroup& group = surveyed_[position - 1];
                        if (!group.parent || places_[group.node].merged_at != position) return false;
                        if (!places_.present(*group.parent)) {
                          tell("group", position,
                               fmt::format("imported at the top level: its parent group {} is in neither the file "
                                           "nor the database",
                                           *e.text("parent_id")));
                          return false;
                        }
                        return true;
                      });
  }

  // Whether a link closes a loop is judged in the turn that writes it, against the links as they
  // stand then: between two turns the window may move groups (once the file's groups are in at the
  // top level, it may put one of the database's groups under one of them), and a link judged on
  // what the import read before would close a loop with that move. The move stands, as the window
  // was told; the link is what is left out. A parent deleted meanwhile leaves the group where it
  // is, as deleting it a moment later would have.
  StorageResult<bool> link_group(Db& db, const Element& e) {
    const std::string id = e.text("id").value_or("");
    const std::string parent = *e.text("parent_id");
    // Only the element merged last of its id is linked, so its position is the group's.
    const std::uint32_t group = *places_.find(key_of(id));
    const std::uint32_t position = places_[group].merged_at;
    const std::uint32_t under = *surveyed_[position - 1].parent;
    PELORN_TRY(follow_stored_links(db));
    // A group the window moved since it went in is no longer the top of its tree, and only the
    // database tells its subgroups from the rest of that tree.
    const bool moved = places_[group].has_parent;
    bool loop = false;
    if (moved) {
      PELORN_TRY_ASSIGN(loop, parent_makes_loop(db, id, parent));
    } else {
      loop = places_.same_tree(group, under);
    }
    if (loop) {
      tell("group", position,
           fmt::format("{}: its parent group {} is the group itself or one of its subgroups",
                       moved ? "left where it was moved meanwhile" : "imported at the top level", parent));
      return false;
    }
    PELORN_TRY_ASSIGN(const std::int64_t changed, db.execute("UPDATE groups SET parent_id=?2 WHERE id=?1 "
                                                             "AND EXISTS (SELECT 1 FROM groups WHERE id=?2)",
                                                             {id, parent}));
    if (changed > 0 && moved) {
      // Its old link leaves the forest only when the links are read again.
      links_seen_.reset();
    } else if (changed > 0) {
      places_.join(group, under);
      places_[group].has_parent = true;
    }
    // Of the two counters, only the first moves with the import's own writes.
    if (links_seen_) links_seen_->first = sqlite3_total_changes64(db.handle());
    return changed > 0;
  }

  // What tells that someone else wrote to the database: the count of rows changed through this
  // connection (which the window's commands share when the database has no file) and the version
  // SQLite moves at each commit of another connection.
  static StorageResult<std::pair<std::int64_t, std::int64_t>> change_counters(Db& db) {
    PELORN_TRY_ASSIGN(const std::int64_t version,
                      db.query_one("PRAGMA data_version", {}, [](const Row& r) { return r.int64(0); }));
    return std::pair{sqlite3_total_changes64(db.handle()), version};
  }

  // The forest stands for the stored links only while nobody else writes: the first link, and the
  // first after any write of someone else's (whatever it changed), reads them all again.
  StorageResult<void> follow_stored_links(Db& db) {
    PELORN_TRY_ASSIGN(const auto counters, change_counters(db));
    if (links_seen_ == counters) return {};
    places_.unlink_all();
    PELORN_TRY(read_stored_groups(db, [&](std::uint32_t n, std::optional<std::uint32_t> parent) {
      if (!parent) return;
      places_[n].has_parent = true;
      // A loop stored before has no group at its top: the link that would close it stays out.
      if (!places_.same_tree(n, *parent)) places_.join(n, *parent);
    }));
    links_seen_ = counters;
    return {};
  }

  StorageResult<void> merge_servers() {
    return merge_walk(turns_, payload_, PayloadArray::Servers, &merge_server, skip_existing_, counts_,
                      [&](Element& e, std::size_t position) {
                        if (auto why = unreadable_server(e)) {
                          skip("server", position, *why);
                          return false;
                        }
                        if (const auto group = e.text("group_id")) {
                          const auto n = places_.find(key_of(*group));
                          if (n && places_[*n].left_out) {
                            skip("server", position, fmt::format("its group {} was not imported", *group));
                            return false;
                          }
                          if (!n || !places_.present(*n)) {
                            tell("server", position,
                                 fmt::format("imported without a group: its group {} is in neither the file nor "
                                             "the database",
                                             *group));
                            e.forget("group_id");
                          }
                        }
                        leave_out_missing_bastion(e, position);
                        return true;
                      });
  }

  // A bastion that will not be there is left out of the row, as a group that is nowhere is.
  void leave_out_missing_bastion(Element& e, std::size_t position) {
    const auto bastion = e.text("proxy_id");
    if (!bastion) return;
    const auto it = bastions_.find(key_of(*bastion));
    if (it != bastions_.end() && it->second) return;
    const std::string why = it == bastions_.end() ? "is in neither the file nor the database" : "was not imported";
    tell("server", position, fmt::format("imported without a bastion: its bastion {} {}", *bastion, why));
    e.forget("proxy_id");
  }

  const DbTurns& turns_;
  const PayloadText& payload_;
  const bool skip_existing_;
  ImportCounts& counts_;
  const ElementNote& note_;

  GroupPlaces places_;
  std::vector<SurveyedGroup> surveyed_;
  std::vector<SurveyedServer> surveyed_servers_;  // until the bastions are found
  std::unordered_map<IdKey, bool, IdKeyHash> bastions_;  // every server id met: whether it will be there
  // The counters when the forest last matched the stored links, or nothing once it may not.
  std::optional<std::pair<std::int64_t, std::int64_t>> links_seen_;
  bool any_parent_ = false;
};

}  // namespace

Result<void> check_export_payload(const PayloadText& payload) {
  return walk_payload(payload, PayloadArray::None, [](const Element&) { return true; });
}

StorageResult<void> import_records(const DbTurns& turns, const PayloadText& payload, std::string_view on_conflict,
                                   ImportCounts& counts, const ElementNote& note) {
  return Merge(turns, payload, on_conflict, counts, note).run();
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
