#pragma once

// The few A64 encodings by which a trace tells what a program put into the
// system-call number register (X8 / W8) before an SVC.

#include <cstdint>
#include <optional>

namespace vantor::qerb::analysis::a64 {

constexpr bool is_svc(std::uint32_t word) noexcept
{
    return (word & 0xFFE0001F) == 0xD4000001;
}

// The value a logical-immediate instruction (AND, ORR, EOR, ANDS immediate)
// produces from its N, immr and imms fields for a 32- or 64-bit register;
// none for the reserved encodings.
constexpr std::optional<std::uint64_t> decode_bit_masks(bool n, std::uint32_t imms, std::uint32_t immr,
                                                        bool is_64_bit) noexcept
{
    if (!is_64_bit && n) {
        return std::nullopt;
    }
    // The element size is the highest set bit of N:NOT(imms).
    const std::uint32_t combined = (n ? 0x40u : 0u) | (~imms & 0x3Fu);
    if (combined == 0) {
        return std::nullopt;
    }
    int length = 6;
    while ((combined & (1u << length)) == 0) {
        --length;
    }
    if (length < 1) {
        return std::nullopt;
    }
    const std::uint32_t levels = (1u << length) - 1;
    const std::uint32_t ones = imms & levels;
    if (ones == levels) { // an element of all ones is reserved
        return std::nullopt;
    }
    const std::uint32_t rotation = immr & levels;
    const std::uint32_t element_size = 1u << length;
    const std::uint64_t element_mask = element_size == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << element_size) - 1;
    std::uint64_t element = (std::uint64_t{1} << (ones + 1)) - 1;
    if (rotation != 0) {
        element = ((element >> rotation) | (element << (element_size - rotation))) & element_mask;
    }
    const std::uint32_t register_size = is_64_bit ? 64 : 32;
    std::uint64_t value = 0;
    for (std::uint32_t at = 0; at < register_size; at += element_size) {
        value |= element << at;
    }
    return value;
}

// What an instruction tells about the system-call number register.
struct x8_write_t {
    enum kind_t : std::uint8_t {
        none,    // does not write X8/W8 in a form we follow
        known,   // writes value
        unknown, // writes something we cannot follow
    };
    kind_t kind = none;
    std::uint64_t value = 0;
};

constexpr x8_write_t decode_x8_write(std::uint32_t word) noexcept
{
    constexpr std::uint32_t rd_mask = 0x1F;
    constexpr std::uint32_t x8 = 8;
    // Every form followed writes X8/W8: most words are turned away here.
    if ((word & rd_mask) != x8) {
        return {};
    }
    const bool is_64_bit = (word & 0x80000000u) != 0;
    const std::uint64_t register_mask = is_64_bit ? ~std::uint64_t{0} : 0xFFFFFFFFu;

    // Move wide (MOVN, MOVZ): sf opc 100101 hw imm16 Rd.
    if ((word & 0x1F800000u) == 0x12800000u) {
        const std::uint32_t opc = (word >> 29) & 3;
        const std::uint32_t hw = (word >> 21) & 3;
        const std::uint64_t shifted = std::uint64_t{(word >> 5) & 0xFFFFu} << (16 * hw);
        if (opc == 2) { // MOVZ
            return {x8_write_t::known, shifted & register_mask};
        }
        if (opc == 0) { // MOVN
            return {x8_write_t::known, ~shifted & register_mask};
        }
    }
    if ((word & 0xFF80001Fu) == 0x72800008u || (word & 0xFF80001Fu) == 0xF2800008u // MOVK
        || word == 0x110003E8u || word == 0x910003E8u                              // MOV from SP
        || (word & 0x7FE0FFFFu) == 0x2A0003E8u) {                                  // MOV from a register
        return {x8_write_t::unknown, 0};
    }
    // MOV (bitmask immediate): ORR from the zero register.
    if ((word & 0xFF8003FFu) == 0x320003E8u || (word & 0xFF8003FFu) == 0xB20003E8u) {
        const auto value = decode_bit_masks((word >> 22) & 1, (word >> 10) & 0x3F, (word >> 16) & 0x3F, is_64_bit);
        if (value) {
            return {x8_write_t::known, *value};
        }
    }
    return {};
}

} // namespace vantor::qerb::analysis::a64
