/*
 * Reads and changes the groups table with SQL run on the caller's connection. Bound values go by
 * position, so each braced list must follow its ?n numbers. No transaction is opened here, so a
 * caller wanting several changes to stand or fall together begins one.
 */
#include "storage/groups.hpp"

#include <fmt/format.h>

namespace pelorn::storage {

StorageResult<std::vector<Group>> list_groups(Db& db) {
  static const std::string sql = fmt::format("SELECT {} FROM groups ORDER BY sort_order, name", kGroupColumns);
  auto stmt = db.prepare(sql);
  if (!stmt) return fail(std::move(stmt).error());
  std::vector<Group> out;
  // A failure while stepping ends the list with what was read, as for servers.
  for (;;) {
    auto has_row = stmt->step();
    if (!has_row || !*has_row) break;
    if (auto group = group_from_row(stmt->row())) out.push_back(std::move(*group));
  }
  return out;
}

StorageResult<void> insert_group(Db& db, const Group& g) {
  // ?6 fills both time columns, so a new group starts with updated_at equal to created_at.
  auto inserted = db.execute(
      "INSERT INTO groups (id, name, color, icon, parent_id, sort_order, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, 0, ?6, ?6)",
      {g.id, g.name, g.color, g.icon, g.parent_id, g.created_at});
  if (!inserted) return fail(std::move(inserted).error());
  return {};
}

StorageResult<void> update_group(Db& db, std::string_view id, const GroupInput& in, std::string_view now) {
  auto changed = db.execute("UPDATE groups SET name=?1, color=?2, icon=?3, parent_id=?4, updated_at=?5 WHERE id=?6",
                            {in.name, in.color, in.icon, in.parent_id, now, id});
  if (!changed) return fail(std::move(changed).error());
  // SQLite counts matched rows even when their values stay the same, so 0 means the id is unknown.
  if (*changed == 0) return fail(StorageError::no_rows());
  return {};
}

StorageResult<void> delete_group(Db& db, std::string_view id) {
  // An unknown id deletes nothing and still succeeds.
  auto deleted = db.execute("DELETE FROM groups WHERE id = ?1", {id});
  if (!deleted) return fail(std::move(deleted).error());
  return {};
}

StorageResult<void> reorder_groups(Db& db, const std::vector<ReorderItem>& orders) {
  for (const auto& item : orders) {
    // If the third item fails, the first two keep their new order unless a caller's transaction
    // rolls back.
    auto changed = db.execute("UPDATE groups SET sort_order = ?1 WHERE id = ?2", {item.sort_order, item.id});
    if (!changed) return fail(std::move(changed).error());
  }
  return {};
}

}  // namespace pelorn::storage
