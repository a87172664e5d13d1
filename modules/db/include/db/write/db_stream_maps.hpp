#pragma once

// Helpers of the event-stream sets that keep streams in maps: pairs of
// streams under a numbered directory, the numbering of (view, parent) keys,
// and releasing what a written record value holds.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "core/types/input_hash.hpp"
#include "db/write/db_structure_base.hpp"

namespace vantor::db::write {

// Empties the texts and lists that a record value holds, once written.
template <class value_t>
void destroy_record_value(value_t& value)
{
    if constexpr (std::is_same_v<value_t, std::string>) {
        std::string().swap(value);
    } else if constexpr (requires {
                             typename value_t::value_type;
                             value.clear();
                             value.shrink_to_fit();
                         }) {
        value_t().swap(value);
    } else if constexpr (requires {
                             value.has_value();
                             value.reset();
                         }) {
        if (value.has_value()) {
            destroy_record_value(*value);
        }
    } else if constexpr (requires {
                             value.index();
                             value.valueless_by_exception();
                         }) {
        std::visit([](auto& alternative) { destroy_record_value(alternative); }, value);
    } else if constexpr (requires { std::tuple_size<value_t>::value; }) {
        std::apply([](auto&... members) { (destroy_record_value(members), ...); }, value);
    } else if constexpr (requires { value.fields(); }) {
        std::apply([](auto&... members) { (destroy_record_value(members), ...); }, value.fields());
    }
}

// Two streams (keys 0 and 1) under one directory, each with the count that
// gives its next record's sequence.
template <class root_t>
struct db_stream_pair_writer_t {
    std::uint64_t first_count = 0;
    std::unique_ptr<typename root_t::stream_writer_type> first;
    std::uint64_t second_count = 0;
    std::unique_ptr<typename root_t::stream_writer_type> second;
};

// Pair writers by a 64-bit key, each in the directory of that key under the
// map's parent directory.
template <class root_t>
struct db_stream_pair_map_t {
    explicit db_stream_pair_map_t(db_directory_base_t<root_t, std::uint64_t> parent_directory)
        : parent(std::move(parent_directory))
    {}

    db_directory_base_t<root_t, std::uint64_t> parent;
    // Ordered: closing the writers in turn writes their last blocks, so data.db
    // follows this order.
    std::map<std::uint64_t, std::unique_ptr<db_stream_pair_writer_t<root_t>>> writers;
};

// The pair writer of the key, created with its directory and both streams
// on first use.
template <class root_t>
db_stream_pair_writer_t<root_t>& find_stream_writer(db_stream_pair_map_t<root_t>& map, std::uint64_t key)
{
    auto found = map.writers.find(key);
    if (found == map.writers.end()) {
        auto directory = map.parent.template get_or_add_child_directory<std::uint64_t>(key);
        auto pair = std::make_unique<db_stream_pair_writer_t<root_t>>();
        pair->first = directory.open_stream(0);
        pair->second = directory.open_stream(1);
        found = map.writers.emplace(key, std::move(pair)).first;
    }
    return *found->second;
}

// A stream key made of a 32-bit view and a 64-bit parent (-1 for none).
struct db_stream_pair_key_t {
    std::uint32_t view = 0;
    std::uint64_t parent = 0;

    friend bool operator==(const db_stream_pair_key_t&, const db_stream_pair_key_t&) = default;
};

inline std::pair<std::uint32_t, std::uint64_t> input_hash_parts(const db_stream_pair_key_t& key) noexcept
{
    return {key.view, key.parent};
}

using db_stream_numbers_t = input_map_t<db_stream_pair_key_t, std::uint64_t>;

// The number of the key's stream, a new key getting the count of keys
// before it plus 1; and whether it was new.
inline std::pair<std::uint64_t, bool> emplace_stream_writer(db_stream_numbers_t& numbers,
                                                            const db_stream_pair_key_t& key)
{
    const auto [it, inserted] = numbers.try_emplace(key, numbers.size() + 1);
    return {it->second, inserted};
}

} // namespace vantor::db::write
