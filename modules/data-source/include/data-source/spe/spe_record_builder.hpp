#pragma once

// Gathers the fields of the SPE record under construction and, at a record
// boundary, moves the finished record into the caller's output slot.

#include <cstdint>
#include <optional>

#include "data-source/spe/spe_record.hpp"

namespace vantor::ds::spe {

class spe_record_builder_t {
public:
    explicit spe_record_builder_t(std::optional<spe_record_t>& output) noexcept : output_(&output) {}

    void set_events(std::uint64_t events) noexcept
    {
        events_ = events;
        operation_field_bits_ |= operation_field_events;
        has_content_ = true;
    }
    void set_data_source(std::uint16_t data_source) noexcept
    {
        data_source_ = data_source;
        operation_field_bits_ |= operation_field_data_source;
        has_content_ = true;
    }
    void set_operation_type(std::uint8_t operation_class, std::uint8_t subclass) noexcept
    {
        operation_class_ = operation_class;
        operation_subclass_ = subclass;
        operation_field_bits_ |= operation_field_operation_type;
        has_content_ = true;
    }
    void set_pc(std::uint64_t pc) noexcept
    {
        pc_ = pc;
        address_field_bits_ |= address_field_pc;
        has_content_ = true;
    }
    void set_timestamp(std::uint64_t timestamp) noexcept
    {
        timestamp_ = timestamp;
        address_field_bits_ |= address_field_timestamp;
        has_content_ = true;
    }
    // An EL2 value always wins; an EL1 value does not replace an EL2 one.
    void set_context(context_idr_source_t source, std::uint32_t value);
    // Indices 0..2, 6, 7 and 16..31 are kept; 3..5 and 8..15 (and any other)
    // fail with code 31 "unexpected counter packet". A second value for an
    // index of the same record is a broken invariant ("inserted").
    void add_counter(std::uint8_t index, std::uint16_t value);

    // Moves the record into the output slot when anything was stored, then
    // clears the builder in every case. The record that the slot held gives
    // its counter storage to the next record.
    void emit();

    bool has_content() const noexcept { return has_content_; }
    // Records moved into the slot so far: tells a caller whether a record
    // boundary produced one.
    std::uint64_t emitted_count() const noexcept { return emitted_count_; }

private:
    void clear() noexcept;

    std::optional<spe_record_t>* output_;
    spe_counter_map_t counters_;
    std::uint64_t events_ = 0;
    std::uint16_t data_source_ = 0;
    std::uint8_t operation_class_ = 0;
    std::uint8_t operation_subclass_ = 0;
    std::uint8_t operation_field_bits_ = 0;
    std::uint64_t pc_ = 0;
    std::uint64_t timestamp_ = 0;
    std::uint8_t address_field_bits_ = 0;
    context_idr_source_t context_source_ = context_idr_source_t::none;
    std::uint32_t context_value_ = 0;
    bool has_content_ = false;
    std::uint64_t emitted_count_ = 0;
};

} // namespace vantor::ds::spe
