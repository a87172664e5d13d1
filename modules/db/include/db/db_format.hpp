#pragma once

// The layout shared by the writers and the readers of an analysis database:
// index.db (24-byte header, then tagged entries) and data.db (64-byte aligned
// chunks of records and L1 index blocks).

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace vantor::db {

inline constexpr std::array<std::uint8_t, 8> db_metadata_magic{0x31, 0x30, 0x6D, 0x72, 0x74, 0x53, 0x62, 0x44};
inline constexpr std::size_t db_metadata_header_size = 24;
inline constexpr std::uint32_t db_format_version = 198;

// Ids 0 and 1 never name a node: 0 is the root, 1 the metadata file itself.
inline constexpr std::uint64_t db_root_id = 0;
inline constexpr std::uint64_t db_metadata_file_id = 1;
inline constexpr std::uint64_t db_first_node_id = 2;

inline constexpr std::uint64_t db_data_chunk_alignment = 64;

enum class metadata_entry_type_t : std::uint8_t { empty = 0, hierarchy = 1, l0_index = 2, keyed_record = 3 };

enum class db_node_kind_t : std::uint32_t { directory = 0, stream = 1 };

// Keys of the directories under the root of a capture database. Generators
// choose the keys they use; only these have a fixed meaning across readers.
enum class db_root_type_key_t : std::uint8_t {
    userspace_annotation_activity = 0,
    activity = 1,
    kernel_annotation_activity = 3,
    annotations = 4,
    backtraces = 5,
    cam = 6,
    userspace_annotation_counter_values = 7,
    counter_values = 8,
    atrace_counter_values = 9,
    kernel_annotation_counter_values = 10,
    cpu_idle = 11,
    scheduler = 12,
    spe = 13,
    gpu_layer_timeline = 14,
    perfetto_trace = 15,
    metric_counter_values = 16,
};

// Keys of the directories under the root of a report database.
enum class report_root_type_key_t : std::uint8_t { samples = 0, spe = 1, cam = 2 };

// A node key as stored: the 64-bit pattern of the key, signed values widened
// with their sign and unsigned ones with zeros.
template <class key_t>
constexpr std::uint64_t db_key_of(key_t key) noexcept
{
    if constexpr (std::is_enum_v<key_t>) {
        return db_key_of(static_cast<std::underlying_type_t<key_t>>(key));
    } else if constexpr (std::is_signed_v<key_t>) {
        return static_cast<std::uint64_t>(static_cast<std::int64_t>(key));
    } else {
        return static_cast<std::uint64_t>(key);
    }
}

template <class key_t>
constexpr key_t db_key_from(std::uint64_t stored) noexcept
{
    if constexpr (std::is_enum_v<key_t>) {
        return static_cast<key_t>(db_key_from<std::underlying_type_t<key_t>>(stored));
    } else {
        return static_cast<key_t>(stored);
    }
}

// A range of data.db: where a chunk or a record lies.
struct chunk_reservation_t {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;

    friend constexpr bool operator==(const chunk_reservation_t&, const chunk_reservation_t&) = default;
};

// One L0 index entry: the key range of one L1 block and where the block lies.
struct l0_index_entry_t {
    std::int64_t first_key = 0;
    std::uint64_t first_sequence = 0;
    std::int64_t last_key = 0;
    std::uint64_t last_sequence = 0;
    chunk_reservation_t l1_offset;

    friend constexpr bool operator==(const l0_index_entry_t&, const l0_index_entry_t&) = default;

    friend constexpr bool operator<(const l0_index_entry_t& a, const l0_index_entry_t& b) noexcept
    {
        if (a.first_key != b.first_key) {
            return a.first_key < b.first_key;
        }
        if (a.first_sequence != b.first_sequence) {
            return a.first_sequence < b.first_sequence;
        }
        if (a.last_key != b.last_key) {
            return a.last_key < b.last_key;
        }
        if (a.last_sequence != b.last_sequence) {
            return a.last_sequence < b.last_sequence;
        }
        return a.l1_offset.offset < b.l1_offset.offset;
    }
};

// Entries of one L1 block. Capture streams carry four fields; the sorted
// record streams of reports carry a fifth value for their own readers. The
// order ignores the size and the fifth value.
struct l1_index_entry_t {
    static constexpr std::size_t field_count = 4;

    std::int64_t key = 0;
    std::uint64_t sequence = 0;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;

    constexpr std::array<std::uint64_t, field_count> to_fields() const noexcept
    {
        return {static_cast<std::uint64_t>(key), sequence, offset, size};
    }
    static constexpr l1_index_entry_t from_fields(const std::array<std::uint64_t, field_count>& f) noexcept
    {
        return {static_cast<std::int64_t>(f[0]), f[1], f[2], f[3]};
    }

    friend constexpr bool operator==(const l1_index_entry_t&, const l1_index_entry_t&) = default;
};

struct l1_index_entry_with_extra_t {
    static constexpr std::size_t field_count = 5;

    std::int64_t key = 0;
    std::uint64_t sequence = 0;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint64_t extra = 0;

    constexpr std::array<std::uint64_t, field_count> to_fields() const noexcept
    {
        return {static_cast<std::uint64_t>(key), sequence, offset, size, extra};
    }
    static constexpr l1_index_entry_with_extra_t from_fields(const std::array<std::uint64_t, field_count>& f) noexcept
    {
        return {static_cast<std::int64_t>(f[0]), f[1], f[2], f[3], f[4]};
    }

    friend constexpr bool operator==(const l1_index_entry_with_extra_t&, const l1_index_entry_with_extra_t&) = default;
};

template <class entry_t>
concept l1_entry_type =
    std::is_same_v<entry_t, l1_index_entry_t> || std::is_same_v<entry_t, l1_index_entry_with_extra_t>;

// (key signed, then sequence unsigned): the index key of a record.
template <class a_t, class b_t>
constexpr bool index_key_less(std::int64_t key_a, a_t seq_a, std::int64_t key_b, b_t seq_b) noexcept
{
    return key_a < key_b || (key_a == key_b && seq_a < seq_b);
}

template <l1_entry_type entry_t>
constexpr bool operator<(const entry_t& a, const entry_t& b) noexcept
{
    if (a.key != b.key) {
        return a.key < b.key;
    }
    if (a.sequence != b.sequence) {
        return a.sequence < b.sequence;
    }
    return a.offset < b.offset;
}

// A keyed record entry as the reader keeps it for its owner id.
struct keyed_record_t {
    std::uint64_t key = 0;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;

    friend constexpr bool operator==(const keyed_record_t&, const keyed_record_t&) = default;
};

// Largest packed sizes of the index.db entries and of one L1 entry.
inline constexpr std::size_t hierarchy_entry_capacity = 40;
inline constexpr std::size_t l0_index_entry_capacity = 75;
inline constexpr std::size_t keyed_record_entry_capacity = 45;
inline constexpr std::size_t l1_entry_capacity = 40;
inline constexpr std::size_t l1_entry_with_extra_capacity = 50;

template <l1_entry_type entry_t>
inline constexpr std::size_t l1_entry_capacity_of =
    entry_t::field_count == 4 ? l1_entry_capacity : l1_entry_with_extra_capacity;

} // namespace vantor::db
