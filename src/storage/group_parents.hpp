#pragma once
// Where a group may go in the tree of groups. Kept apart from the groups table's other queries:
// the import, which the fuzz targets build on its own, links it without the catalogue's records.
// Callers hold the database lock.
#include <string_view>

#include "storage/db.hpp"

namespace pelorn::storage {

// Whether putting the group `id` under `parent` closes a loop of parents: the parent is the group
// itself or one of its subgroups, at any depth. Keeping the parent it has changes nothing, so that
// a group in a loop stored before can still be renamed.
StorageResult<bool> parent_makes_loop(Db& db, std::string_view id, std::string_view parent);

}  // namespace pelorn::storage
