/*
 * Looks up a child's id by parent id and key; both must exist, since an unknown parent or a
 * missing key fails an assertion.
 */
#include "db/read/db_structure_base.hpp"

namespace vantor::db::read {

std::uint64_t find_child(const db_children_map_t& map, std::uint64_t parent_id, std::uint64_t key)
{
    const auto parents_it = map.find(parent_id);
    VANTOR_ASSERT_MSG(parents_it != map.end(), "parents_it != map.end()");
    const auto& parents_children = parents_it->second;
    const auto result_it = parents_children.find(key);
    VANTOR_ASSERT_MSG(result_it != parents_children.end(), "result_it != parents_children.end()");
    return result_it->second;
}

} // namespace vantor::db::read
