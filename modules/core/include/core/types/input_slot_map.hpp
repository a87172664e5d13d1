#pragma once

// A table of integer keys that an input can choose, for loops where the
// standard table's cost shows: each look-up of a seeded hash there divides
// by a prime bucket count, and its nodes scatter. Here the slots are one
// power-of-two array, a key's first slot is taken from the high bits of the
// seeded mix (no division), collisions probe further slots, and an erase
// shifts the probe chain after it back (no tombstones, so probes stay as
// short as the load allows). The seed keeps inputs from choosing keys whose
// slots run together. The order of the slots follows the seed: nothing that
// is written may follow it.
//
// A slot holds its key and the index of its value; the values lie apart, in
// one array whose erased places the next inserts take, last freed first.
// Slots stay small, so a half-empty array of them stays in cache and growing
// it moves no value, and a key erased soon after its insert (a job stopped
// soon after it started) gives the next insert the place it just warmed.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/types/input_hash.hpp"

namespace vantor {

template <typename key_t, typename value_t>
requires std::is_integral_v<key_t> && std::is_default_constructible_v<value_t>
class input_slot_map_t {
public:
    // The value of `key`, or null. Valid until the next insert or erase.
    [[nodiscard]] value_t* find(key_t key) noexcept
    {
        if (size_ == 0) {
            return nullptr;
        }
        for (std::size_t at = home(key);; at = next(at)) {
            const slot_t& slot = slots_[at];
            if (slot.value == no_value) {
                return nullptr;
            }
            if (slot.key == key) {
                return &values_[slot.value];
            }
        }
    }

    // The value of `key`, and whether it was inserted (else the table's
    // value is kept and `value` is dropped).
    std::pair<value_t*, bool> try_emplace(key_t key, value_t value)
    {
        // At most half full, so that a probe ends soon after its first slot.
        if ((size_ + 1) * 2 > slots_.size()) {
            grow();
        }
        const std::size_t at = free_slot(key);
        if (slots_[at].value != no_value) {
            return {&values_[slots_[at].value], false};
        }
        std::uint32_t place = 0;
        if (free_values_.empty()) {
            if (values_.size() == no_value) {
                throw std::length_error("input_slot_map_t: too many keys");
            }
            place = static_cast<std::uint32_t>(values_.size());
            values_.push_back(std::move(value));
        } else {
            place = free_values_.back();
            values_[place] = std::move(value);
            free_values_.pop_back();
        }
        slots_[at] = slot_t{key, place};
        ++size_;
        return {&values_[place], true};
    }

    // Whether `key` was held.
    bool erase(key_t key)
    {
        if (size_ == 0) {
            return false;
        }
        std::size_t hole = home(key);
        for (; slots_[hole].key != key || slots_[hole].value == no_value; hole = next(hole)) {
            if (slots_[hole].value == no_value) {
                return false;
            }
        }
        // The place is kept for the next insert, its value's resources
        // released now.
        values_[slots_[hole].value] = value_t{};
        free_values_.push_back(slots_[hole].value);
        // A later entry of the chain moves into the hole when the hole lies
        // between its first slot and where it is, so that every probe still
        // meets it before an empty slot.
        for (std::size_t at = next(hole); slots_[at].value != no_value; at = next(at)) {
            const std::size_t mask = slots_.size() - 1;
            if (((at - home(slots_[at].key)) & mask) >= ((at - hole) & mask)) {
                slots_[hole] = slots_[at];
                hole = at;
            }
        }
        slots_[hole] = slot_t{};
        --size_;
        return true;
    }

    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    [[nodiscard]] bool empty() const noexcept { return size_ == 0; }

    void clear() noexcept
    {
        slots_.clear();
        values_.clear();
        free_values_.clear();
        shift_ = 64;
        stride_ = 1;
        size_ = 0;
    }

    // The most slots past its first that a look-up of a held key probes.
    [[nodiscard]] std::size_t longest_probe() const noexcept
    {
        std::size_t longest = 0;
        for (std::size_t at = 0; at < slots_.size(); ++at) {
            if (slots_[at].value != no_value) {
                longest = std::max(longest, ((at - home(slots_[at].key)) & (slots_.size() - 1)) / stride_);
            }
        }
        return longest;
    }

private:
    static constexpr std::uint32_t no_value = std::numeric_limits<std::uint32_t>::max();

    struct slot_t {
        key_t key{};
        std::uint32_t value = no_value; // the index into values_
    };

    // Keys come in runs (ids handed out one after another), so a run of 64
    // keys keeps one group of 64 slots, in key order from a seeded offset,
    // and looking up the next key of a run touches the memory the last one
    // did. Where each group lies, and the offset that keeps keys of one
    // remainder apart across groups, come from the seeded mix of the key's
    // run.
    //
    // Once there are enough groups, a key probes its offset in the next
    // group rather than the next slot: a run whose group another run holds
    // then takes the next group, one probe per key, where slot by slot each
    // of its keys would pass the rest of the other run (sequential ids
    // probed 20 slots on average, and up to 900). The slots of one offset
    // form a chain of their own, and since the keys of one run take distinct
    // offsets, and the offset of any run follows the seed, no input loads
    // one chain more than another. An insert whose chain grows long for the
    // load grows the table instead, so no chain fills.
    static constexpr std::uint64_t group_slots = 64;
    static constexpr std::size_t chained_slots = group_slots * group_slots;
    static constexpr std::size_t longest_chained_probe = 32;

    [[nodiscard]] std::size_t home(key_t key) const noexcept
    {
        const auto value = static_cast<std::uint64_t>(key);
        const std::uint64_t mixed = detail::input_hash_mix(value / group_slots);
        const std::uint64_t group = (mixed >> shift_) & ~(group_slots - 1);
        return static_cast<std::size_t>((group | ((value + mixed) & (group_slots - 1))) & (slots_.size() - 1));
    }
    [[nodiscard]] std::size_t next(std::size_t at) const noexcept { return (at + stride_) & (slots_.size() - 1); }

    // The slot that holds `key`, else the empty slot where it goes.
    std::size_t free_slot(key_t key)
    {
        std::size_t at = home(key);
        for (std::size_t probes = 0; slots_[at].value != no_value; at = next(at), ++probes) {
            if (slots_[at].key == key) {
                return at;
            }
            if (stride_ != 1 && probes == longest_chained_probe) {
                // One offset's chain is long for the load: more groups.
                grow();
                return free_slot(key);
            }
        }
        return at;
    }

    void grow()
    {
        std::vector<slot_t> old = std::move(slots_);
        const std::size_t count = old.empty() ? 16 : old.size() * 2;
        slots_ = std::vector<slot_t>(count);
        shift_ = 64 - static_cast<unsigned>(std::countr_zero(count));
        stride_ = count >= chained_slots ? group_slots : 1;
        for (const slot_t& slot : old) {
            if (slot.value != no_value) {
                const std::size_t at = free_slot(slot.key);
                slots_[at] = slot;
            }
        }
    }

    std::vector<slot_t> slots_;
    std::vector<value_t> values_;
    std::vector<std::uint32_t> free_values_; // erased places, last freed last
    unsigned shift_ = 64;    // 64 - log2 of the slot count
    std::size_t stride_ = 1; // from one slot of a key's probe to the next
    std::size_t size_ = 0;
};

} // namespace vantor
