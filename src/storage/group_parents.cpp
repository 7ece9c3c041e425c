#include "storage/group_parents.hpp"

namespace pelorn::storage {

StorageResult<bool> parent_makes_loop(Db& db, std::string_view id, std::string_view parent) {
  // Up from the parent to the top; UNION (not UNION ALL) ends the walk at a loop stored before.
  return db.query_one(
      "WITH RECURSIVE up(id) AS (SELECT ?2 UNION SELECT g.parent_id FROM groups g JOIN up ON g.id = up.id "
      "WHERE g.parent_id IS NOT NULL) SELECT EXISTS (SELECT 1 FROM up WHERE id = ?1) "
      "AND ?2 IS NOT (SELECT parent_id FROM groups WHERE id = ?1)",
      {id, parent}, [](const Row& r) { return r.int64(0) != 0; });
}

}  // namespace pelorn::storage
