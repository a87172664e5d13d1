#pragma once

// The variable-length parts of a perf record, rebuilt from its packed words:
// NUL-padded strings, read_format blocks, raw payloads and sampled registers.
// Bytes inside a word are in memory order, least significant first.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/assertion_failure.hpp"
#include "data-source/perf/codec/perf_read_values.hpp"
#include "data-source/perf/codec/perf_record_word_reader.hpp"
#include "data-source/perf/perf_abi.hpp"

namespace vantor::ds::perf {

// A comm or file name: words until the one holding the first zero byte, which
// is consumed while the words after it (the record's sample_id trailer) stay
// unread; without a zero byte every remaining word is taken, 8 characters each.
template <labelled_byte_iterator iterator_t>
std::string parse_packed_string(perf_record_word_reader_t<iterator_t>& reader)
{
    std::string text;
    // At most 8 characters a word, and a word takes at least one frame byte.
    const std::uint64_t longest =
        std::min(reader.unread_words(), static_cast<std::uint64_t>(reader.iterator().remaining()));
    text.reserve(static_cast<std::size_t>(8 * longest));
    while (reader.has_word()) {
        const std::uint64_t word = reader.read_word();
        for (unsigned i = 0; i < 8; ++i) {
            const auto byte = word_byte(word, i);
            if (byte == 0) {
                return text;
            }
            text.push_back(static_cast<char>(byte));
        }
    }
    return text;
}

// A read_format block of record words. label names the caller in code 20
// failures ("perf_record_sample", "perf_record_read"); words missing from the
// record fail with code 2 "perf-record-parser". Without GROUP or ID, a caller
// that allows it supplies the record's id for the single entry.
template <labelled_byte_iterator iterator_t>
perf_read_values_t parse_read_format(std::string_view label, std::uint64_t read_format, std::uint64_t record_id,
                                     bool allow_missing_id, perf_record_word_reader_t<iterator_t>& reader)
{
    return detail::parse_read_format_block(label, read_format, record_id, allow_missing_id, reader.unread_words(),
                                           [&] { return reader.read_word(); });
}

[[noreturn, gnu::cold]] void throw_raw_size_beyond_record();

// A raw payload, Linux {u32 size; bytes}, appended to out: the size is the low
// half of the first word, the first four bytes its high half, then 8 bytes a
// word. A size larger than the record can hold fails with code 2
// "perf-record-parser" before anything is reserved.
template <labelled_byte_iterator iterator_t>
void parse_sample_raw(std::vector<std::uint8_t>& out, perf_record_word_reader_t<iterator_t>& reader)
{
    const std::uint64_t first = reader.read_word();
    std::uint64_t owed = first & 0xFFFF'FFFFu;
    if (owed > 4 + 8 * reader.unread_words()) {
        throw_raw_size_beyond_record();
    }
    out.reserve(out.size() + static_cast<std::size_t>(owed));
    for (unsigned i = 4; i < 8 && owed > 0; ++i, --owed) {
        out.push_back(word_byte(first, i));
    }
    while (owed > 0) {
        const std::uint64_t word = reader.read_word();
        for (unsigned i = 0; i < 8 && owed > 0; ++i, --owed) {
            out.push_back(word_byte(word, i));
        }
    }
}

struct perf_sampled_register_t {
    std::uint64_t number = 0; // the bit index in the attribute's register mask
    std::uint64_t value = 0;

    friend bool operator==(const perf_sampled_register_t&, const perf_sampled_register_t&) = default;
};

// The sampled registers of one sample; the empty value (abi none, no
// registers, not 64-bit) stands for a sample without usable registers.
struct perf_register_values_t {
    perf_sample_regs_abi_t abi = perf_sample_regs_abi_t::none;
    std::vector<perf_sampled_register_t> registers; // ascending register number
    bool host_is_64_bit = false;

    friend bool operator==(const perf_register_values_t&, const perf_register_values_t&) = default;
};

// Register masks of the two layouts the unwinder knows: AArch64 needs lr
// (bit 30) and pc (bit 32) and nothing above; AArch32 lr (14) and pc (15).
constexpr bool is_aarch64_register_mask(std::uint64_t mask) noexcept
{
    constexpr std::uint64_t lr_and_pc = (std::uint64_t{1} << 30) | (std::uint64_t{1} << 32);
    return (mask & lr_and_pc) == lr_and_pc && (mask >> 33) == 0;
}

constexpr bool is_aarch32_register_mask(std::uint64_t mask) noexcept
{
    constexpr std::uint64_t lr_and_pc = (std::uint64_t{1} << 14) | (std::uint64_t{1} << 15);
    return (mask & lr_and_pc) == lr_and_pc && (mask >> 16) == 0;
}

// A sampled register block: the abi word, then one word per bit set in the
// attribute's mask (the mask is not in the record). selecting_bit is the
// sample_type bit of the block (PERF_SAMPLE_REGS_USER for user registers).
// Registers of a mask that fits neither layout are read and dropped.
template <labelled_byte_iterator iterator_t>
perf_register_values_t parse_sample_regs(std::uint64_t selecting_bit, std::uint64_t sample_type, std::uint64_t mask,
                                         perf_record_word_reader_t<iterator_t>& reader)
{
    if ((sample_type & selecting_bit) == 0 || !reader.has_word()) {
        return {};
    }
    const std::uint64_t abi_word = reader.read_word();
    VANTOR_ASSERT_MSG(abi_word <= static_cast<std::uint64_t>(perf_sample_regs_abi_t::abi_64),
                      "(abi == perf_sample_regs_abi_t::none) || (abi == perf_sample_regs_abi_t::abi_32) || "
                      "(abi == perf_sample_regs_abi_t::abi_64)");
    const auto abi = static_cast<perf_sample_regs_abi_t>(abi_word);
    if (abi == perf_sample_regs_abi_t::none) {
        return {};
    }
    perf_register_values_t result;
    result.abi = abi;
    result.registers.reserve(static_cast<std::size_t>(std::popcount(mask)));
    for (std::uint64_t bits = mask; bits != 0; bits &= bits - 1) {
        VANTOR_ASSERT_MSG(reader.has_word(), "n_bits == 0");
        result.registers.push_back({static_cast<std::uint64_t>(std::countr_zero(bits)), reader.read_word()});
    }
    if (is_aarch64_register_mask(mask)) {
        // A 32-bit task on a 64-bit kernel dumps the 64-bit register file.
        result.host_is_64_bit = true;
        return result;
    }
    if (abi == perf_sample_regs_abi_t::abi_32 && is_aarch32_register_mask(mask)) {
        return result;
    }
    return {};
}

} // namespace vantor::ds::perf
