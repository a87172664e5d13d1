#pragma once

// One SPE sample record as the record builder emits it: the fields of the
// packets between two record boundaries that the system keeps.

#include <cstdint>
#include <optional>

#include <boost/container/flat_map.hpp>

namespace vantor::ds::spe {

// Counter index to counter value, sorted by index, one value per index.
using spe_counter_map_t = boost::container::flat_map<std::uint8_t, std::uint16_t>;

// Where a record's context value came from.
enum class context_idr_source_t : std::uint32_t {
    none = 0,
    el1 = 1, // CONTEXTIDR_EL1
    el2 = 2, // CONTEXTIDR_EL2
};

// Bits of operation_field_bits.
inline constexpr std::uint8_t operation_field_events = 1;
inline constexpr std::uint8_t operation_field_data_source = 2;
inline constexpr std::uint8_t operation_field_operation_type = 4;
// Bits of address_field_bits.
inline constexpr std::uint8_t address_field_pc = 1;
inline constexpr std::uint8_t address_field_timestamp = 2;

struct spe_record_t {
    std::optional<std::uint32_t> context;
    spe_counter_map_t counters;
    std::uint64_t events = 0;
    std::uint16_t data_source = 0;
    std::uint8_t operation_class = 0;
    std::uint8_t operation_subclass = 0;
    std::uint8_t operation_field_bits = 0;
    // The whole payload of the address packet with index 0: the address with
    // its exception-level and security bits in the top byte.
    std::uint64_t pc = 0;
    std::uint64_t timestamp = 0; // raw, in the SPE clock
    std::uint8_t address_field_bits = 0;

    bool has_pc() const noexcept { return (address_field_bits & address_field_pc) != 0; }
    bool has_timestamp() const noexcept { return (address_field_bits & address_field_timestamp) != 0; }

    friend bool operator==(const spe_record_t&, const spe_record_t&) = default;
};

} // namespace vantor::ds::spe
