/*
 * Turns the bytes of index.db into maps of directories, streams, block index entries and keyed
 * records. The header is checked first; then the walk hands each entry to a visitor, which fills
 * the maps and rejects clashes it can see at once. Links between entries are checked only after
 * the walk, since an entry may name a parent or stream that comes later in the file. A bad header
 * or an unknown tag throws a codec exception, contradictions between entries an assertion failure.
 */
#include "db/read/db_metadata_file.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/assertion_failure.hpp"
#include "core/codec_error.hpp"
#include "metadata_entries.hpp"

namespace vantor::db::read {

namespace {

[[noreturn]] void corrupted(const char* what, source_location_t location)
{
    throw assertion_failure_t(what, location);
}

// Keys need only be unique among the children of one parent and one kind, so a directory and a
// stream may share a key. Ids are unique across both kinds: as each insertion also looks in the
// other kind's set, a clash is found whichever of the two comes first.
void insert_node(db_children_map_t& map, input_set_t<std::uint64_t>& ids,
                 const input_set_t<std::uint64_t>& other_kind_ids, std::uint64_t parent, std::uint64_t key,
                 std::uint64_t id, const char* duplicate_key, const char* duplicate_id)
{
    if (!map[parent].emplace(key, id).second) {
        corrupted(duplicate_key, VANTOR_CURRENT_LOCATION());
    }
    if (!ids.insert(id).second) {
        corrupted(duplicate_id, VANTOR_CURRENT_LOCATION());
    }
    if (other_kind_ids.contains(id)) {
        corrupted("corrupted db metadata contains duplicate id used for directory and stream",
                  VANTOR_CURRENT_LOCATION());
    }
}

// The maps of the parse, filled entry by entry.
struct metadata_visitor_t {
    static constexpr bool reads_names = true;

    db_metadata_contents_t contents;
    input_set_t<std::uint64_t> directory_ids;
    input_set_t<std::uint64_t> stream_ids;
    // A writer flushes a stream's blocks one after another, so its index
    // entries come in runs: one look-up per run. The map's values stay where
    // they are while it grows.
    std::uint64_t last_stream = 0;
    std::vector<l0_index_entry_t>* last_stream_entries = nullptr;

    void hierarchy(std::uint64_t parent, std::uint64_t key, std::uint32_t kind, std::uint64_t id)
    {
        if (id == db_metadata_file_id) {
            corrupted("corrupted db metadata contains metadata id", VANTOR_CURRENT_LOCATION());
        }
        // Keeps the root out of directory_ids, which the parent checks after the walk rely on.
        if (id == db_root_id) {
            corrupted("corrupted db metadata contains root id", VANTOR_CURRENT_LOCATION());
        }
        if (kind == static_cast<std::uint32_t>(db_node_kind_t::directory)) {
            insert_node(contents.directories, directory_ids, stream_ids, parent, key, id,
                        "corrupted db metadata contains duplicate directory key",
                        "corrupted db metadata contains duplicate directory id");
        } else if (kind == static_cast<std::uint32_t>(db_node_kind_t::stream)) {
            insert_node(contents.streams, stream_ids, directory_ids, parent, key, id,
                        "corrupted db metadata contains duplicate stream key",
                        "corrupted db metadata contains duplicate stream id");
        } else {
            corrupted("unexpected metadata entry type", VANTOR_CURRENT_LOCATION());
        }
    }

    void l0_index(std::uint64_t stream, const l0_index_entry_t& entry)
    {
        // The null test covers the first entry: last_stream starts at 0, which could also be that
        // entry's stream.
        if (last_stream_entries == nullptr || stream != last_stream) {
            last_stream = stream;
            last_stream_entries = &contents.l0_index[stream];
        }
        last_stream_entries->push_back(entry);
    }

    void keyed_record(std::uint64_t owner, const keyed_record_t& record)
    {
        contents.keyed_records[owner].push_back(record);
    }
};

} // namespace

db_metadata_contents_t parse_db_metadata_file(const db_feature_flags_t& flags, std::span<const std::uint8_t> file)
{
    if (!is_valid_db_metadata_header(flags, file)) {
        throw codec_exception_t(codec_error_t::invalid_db_metadata_file);
    }

    metadata_visitor_t visitor;
    detail::walk_metadata_entries(file.subspan(db_metadata_header_size), visitor);
    db_metadata_contents_t& contents = visitor.contents;
    const input_set_t<std::uint64_t>& directory_ids = visitor.directory_ids;
    const input_set_t<std::uint64_t>& stream_ids = visitor.stream_ids;

    for (const auto& [parent, children] : contents.directories) {
        // The root has no entry of its own, so it is excepted here.
        if (parent != db_root_id && !directory_ids.contains(parent)) {
            corrupted("corrupted db metadata contains directory parent id without hierarchy mapping",
                      VANTOR_CURRENT_LOCATION());
        }
    }
    for (const auto& [parent, children] : contents.streams) {
        // No exception for the root: its id is never in directory_ids, so a stream directly under
        // it is refused.
        if (!directory_ids.contains(parent)) {
            corrupted("corrupted db metadata contains stream parent id without hierarchy mapping",
                      VANTOR_CURRENT_LOCATION());
        }
    }
    for (auto& [stream, entries_of_stream] : contents.l0_index) {
        if (!stream_ids.contains(stream)) {
            corrupted("corrupted db metadata contains l0 index entry without matching stream mapping",
                      VANTOR_CURRENT_LOCATION());
        }
        // Entries arrive in file order; the caller gets each stream's entries in the order of
        // their operator<.
        std::sort(entries_of_stream.begin(), entries_of_stream.end());
    }
    // A member is not moved implicitly on return, so without std::move the maps would be copied.
    return std::move(visitor.contents);
}

} // namespace vantor::db::read
