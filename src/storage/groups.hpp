#pragma once
// The groups table (the folders of the server tree). Callers hold the database lock.
#include <string_view>
#include <vector>

#include "storage/catalogue_records.hpp"
#include "storage/db.hpp"

namespace pelorn::storage {

// Every readable row, by sort order then name; nested groups are listed like top-level ones.
StorageResult<std::vector<Group>> list_groups(Db& db);
// Inserts `group` with sort order 0; a parent that names no group fails on the foreign key.
StorageResult<void> insert_group(Db& db, const Group& group);
// Overwrites name, colour, icon and parent; "Query returned no rows" when there is no such group.
StorageResult<void> update_group(Db& db, std::string_view id, const GroupInput& input, std::string_view now);
// Its servers and sub-groups move to the top level through the schema's SET NULL.
StorageResult<void> delete_group(Db& db, std::string_view id);
StorageResult<void> reorder_groups(Db& db, const std::vector<ReorderItem>& orders);

}  // namespace pelorn::storage
