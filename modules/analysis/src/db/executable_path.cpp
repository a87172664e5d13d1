/*
 * Interns executable paths into consecutive ids and resolves, compares and prints the resulting
 * entries. Ids below first_pooled index a fixed table, while later ids are first_pooled plus the
 * position in the pool's entries, so entries may only be appended, in step with the path map.
 * intern and find_entry both depend on that sum. Build ids are stored once in a set and entries
 * hold pointers to them, which lets intern detect equal ids by address. A path that arrives with
 * conflicting build ids ends up pointing at one shared invalid marker.
 */
#include "analysis/db/executable_path.hpp"

#include <ostream>

#include "core/assertion_failure.hpp"
#include "core/codec_error.hpp"
#include "core/logging/logging.hpp"

namespace vantor::analysis::db {
namespace {

// find_entry uses the numeric id as the index into this table, so the rows must stay in the order
// of the enum values, with one row for each id below first_pooled.
constexpr executable_path_t fixed_entries[] = {
    {"<none>", nullptr, executable_path_id_t::none, 0},
    {"<idle>", nullptr, executable_path_id_t::idle, 0},
    {"<kernel>", nullptr, executable_path_id_t::kernel, 0},
};

std::uint64_t name_offset_of(std::string_view path) noexcept
{
    // For "/usr/bin/ls" the last slash is at 8, so the name starts at 9. A path without a slash
    // gives 0, which print_executable_path shows as "ABS".
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? 0 : slash + 1;
}

bool same_build_id(const build_id_t* a, const build_id_t* b) noexcept
{
    // A null pointer means no build id is known: two nulls are equal, but a null never equals a
    // present id.
    if (a == nullptr || b == nullptr) {
        return a == b;
    }
    return *a == *b;
}

} // namespace

std::ostream& operator<<(std::ostream& out, executable_path_id_t id)
{
    return out << static_cast<std::uint64_t>(id);
}

const executable_path_t& none_executable_path() noexcept
{
    return fixed_entries[0];
}

const executable_path_t& idle_executable_path() noexcept
{
    return fixed_entries[1];
}

const executable_path_t& kernel_executable_path() noexcept
{
    return fixed_entries[2];
}

const build_id_t& invalid_build_id() noexcept
{
    static const build_id_t marker = build_id_t::invalid_id();
    return marker;
}

bool same_image(const executable_path_t* a, const executable_path_t* b) noexcept
{
    // Null matches nothing, not even another null. Otherwise the comparison is by content, so
    // equal entries from different pools also match.
    if (a == nullptr || b == nullptr) {
        return false;
    }
    return a == b || (a->id == b->id && a->name_offset == b->name_offset && a->path == b->path &&
                      same_build_id(a->build_id, b->build_id));
}

std::ostream& print_executable_path(std::ostream& out, const executable_path_t* entry)
{
    if (entry == nullptr) {
        return out << "<nullptr>";
    }
    switch (entry->id) {
    case executable_path_id_t::none:
        return out << "<none>";
    case executable_path_id_t::idle:
        return out << "<idle>";
    case executable_path_id_t::kernel:
        return out << "<kernel>";
    case executable_path_id_t::invalid:
        return out << "<invalid>";
    default:
        break;
    }
    out << (entry->name_offset == 0 ? "ABS" : "EXE") << " { id=" << entry->id << ", path=" << entry->path
        << ", name=" << entry->file_name();
    if (entry->build_id != nullptr) {
        out << ", build_id=" << *entry->build_id;
    }
    return out << " }";
}

const executable_path_t* executable_path_pool_storage_t::intern(std::string path, const build_id_t& build_id)
{
    const build_id_t* stored_id = nullptr;
    if (!build_id.empty()) {
        // insert returns the element already present for an equal build id, so equal ids share one
        // address and the pointer comparison below is enough.
        stored_id = &*build_ids_.insert(build_id).first;
    }

    if (const auto known = path_ids_.find(std::string_view(path)); known != path_ids_.end()) {
        // Turns the id back into a position: first_pooled + 2 is entries_[2].
        executable_path_t& entry = entries_[static_cast<std::uint64_t>(known->second) -
                                            static_cast<std::uint64_t>(executable_path_id_t::first_pooled)];
        // The first build id seen for a path fills the gap; if this call has none either, the
        // entry stays without one.
        if (entry.build_id == nullptr) {
            entry.build_id = stored_id;
        } else if (entry.build_id->is_invalid() || stored_id == nullptr || entry.build_id == stored_id) {
            // Keeps what it has: the conflict mark, or the only build id seen.
        } else if (entry.build_id->equals_filtered(*stored_id)) {
            // The two ids agree under the filtered comparison, so this is no conflict. A held GNU
            // note id gives way to the new one, any other is kept.
            if (entry.build_id->is_gnu_note()) {
                entry.build_id = stored_id;
            }
        } else {
            // Logged before the assignment below, because the message still needs the old build
            // id. Once marked invalid, an entry stays so whatever arrives later.
            VANTOR_LOG(warning) << "Two different build-id values were received for " << entry.path << ": "
                                << *entry.build_id << " vs " << *stored_id << ", marking invalid";
            entry.build_id = &invalid_build_id();
        }
        return &entry;
    }

    // The size before the append is the position of the new entry, so with two entries present the
    // new id is first_pooled + 2.
    const auto id = static_cast<executable_path_id_t>(static_cast<std::uint64_t>(executable_path_id_t::first_pooled) +
                                                      entries_.size());
    VANTOR_ASSERT_MSG(id != executable_path_id_t::invalid, "idval != executable_path_id_t::invalid");
    // Must be computed before path is moved into the map; the entry below is then built from the
    // map's key.
    const std::uint64_t name_offset = name_offset_of(path);
    const auto [it, inserted] = path_ids_.emplace(std::move(path), id);
    VANTOR_ASSERT_MSG(inserted, "ep_inserted");
    return &entries_.emplace_back(executable_path_t{it->first, stored_id, id, name_offset});
}

const executable_path_t* executable_path_pool_storage_t::find_entry(executable_path_id_t id) const
{
    const auto value = static_cast<std::uint64_t>(id);
    if (id == executable_path_id_t::invalid) {
        return nullptr;
    }
    if (value < static_cast<std::uint64_t>(executable_path_id_t::first_pooled)) {
        return &fixed_entries[value];
    }
    const std::uint64_t index = value - static_cast<std::uint64_t>(executable_path_id_t::first_pooled);
    if (index >= entries_.size()) {
        // An id past the last entry throws, whereas the invalid id above gives null, which callers
        // have to handle.
        throw codec_exception_t(codec_error_t::invalid_executable_path, "provided id was not recognized");
    }
    return &entries_[index];
}

} // namespace vantor::analysis::db
