#include "db/read/db_metadata_file.hpp"

#include <algorithm>
#include <vector>

#include "core/assertion_failure.hpp"
#include "core/codec/packed_int.hpp"
#include "core/codec_error.hpp"

namespace vantor::db::read {

namespace {

[[noreturn]] void corrupted(const char* what, source_location_t location)
{
    throw assertion_failure_t(what, location);
}

class entry_reader_t {
public:
    explicit entry_reader_t(std::span<const std::uint8_t> body) : rest_(body) {}

    bool empty() const noexcept { return rest_.empty(); }

    template <class T>
    T next()
    {
        const auto [value, consumed] = ::vantor::codec::unpack_packed_int<T>(rest_);
        rest_ = rest_.subspan(consumed);
        return value;
    }

private:
    std::span<const std::uint8_t> rest_;
};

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

} // namespace

db_metadata_contents_t parse_db_metadata_file(const db_feature_flags_t& flags, std::span<const std::uint8_t> file)
{
    if (!is_valid_db_metadata_header(flags, file)) {
        throw codec_exception_t(codec_error_t::invalid_db_metadata_file);
    }

    db_metadata_contents_t contents;
    input_set_t<std::uint64_t> directory_ids;
    input_set_t<std::uint64_t> stream_ids;

    // A writer flushes a stream's blocks one after another, so its index
    // entries come in runs: one look-up per run. The map's values stay where
    // they are while it grows.
    std::uint64_t last_stream = 0;
    std::vector<l0_index_entry_t>* last_stream_entries = nullptr;

    entry_reader_t entries(file.subspan(db_metadata_header_size));
    while (!entries.empty()) {
        // Only the low 8 bits of the packed tag name the entry type.
        const auto tag = static_cast<std::uint8_t>(entries.next<std::uint64_t>());
        switch (static_cast<metadata_entry_type_t>(tag)) {
        case metadata_entry_type_t::empty:
            break;
        case metadata_entry_type_t::hierarchy: {
            const auto parent = entries.next<std::uint64_t>();
            const auto key = entries.next<std::uint64_t>();
            const auto kind = entries.next<std::uint32_t>();
            const auto id = entries.next<std::uint64_t>();
            if (id == db_metadata_file_id) {
                corrupted("corrupted db metadata contains metadata id", VANTOR_CURRENT_LOCATION());
            }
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
            break;
        }
        case metadata_entry_type_t::l0_index: {
            const auto stream = entries.next<std::uint64_t>();
            l0_index_entry_t entry;
            entry.first_key = entries.next<std::int64_t>();
            entry.first_sequence = entries.next<std::uint64_t>();
            entry.last_key = entries.next<std::int64_t>();
            entry.last_sequence = entries.next<std::uint64_t>();
            entry.l1_offset.offset = entries.next<std::uint64_t>();
            entry.l1_offset.size = entries.next<std::uint64_t>();
            if (last_stream_entries == nullptr || stream != last_stream) {
                last_stream = stream;
                last_stream_entries = &contents.l0_index[stream];
            }
            last_stream_entries->push_back(entry);
            break;
        }
        case metadata_entry_type_t::keyed_record: {
            const auto owner = entries.next<std::uint64_t>();
            keyed_record_t record;
            record.key = entries.next<std::uint64_t>();
            record.offset = entries.next<std::uint64_t>();
            record.size = entries.next<std::uint64_t>();
            contents.keyed_records[owner].push_back(record);
            break;
        }
        default:
            throw codec_exception_t(codec_error_t::invalid_db_metadata_file);
        }
    }

    for (const auto& [parent, children] : contents.directories) {
        if (parent != db_root_id && !directory_ids.contains(parent)) {
            corrupted("corrupted db metadata contains directory parent id without hierarchy mapping",
                      VANTOR_CURRENT_LOCATION());
        }
    }
    for (const auto& [parent, children] : contents.streams) {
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
        std::sort(entries_of_stream.begin(), entries_of_stream.end());
    }
    return contents;
}

} // namespace vantor::db::read
