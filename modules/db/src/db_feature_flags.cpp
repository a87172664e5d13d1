/*
 * Decides whether the header of an index.db can be used, and builds the 16-byte block that follows
 * the magic. The block holds the format version, some fixed bytes and a word of feature flags.
 * Decoding checks the first two and hands back the flags, which a policy object then accepts or
 * refuses; the same kind of object supplies the flags for encoding. Validation goes from path to
 * mapped bytes to block and stops at the first mismatch.
 */
#include "db/db_feature_flags.hpp"

#include <algorithm>
#include <cstring>
#include <system_error>

#include "core/mapped_file.hpp"
#include "db/db_format.hpp"

namespace vantor::db {

std::uint32_t dbgen_feature_flags_t::get_flags() const
{
    return (enable_annotations ? annotations_bit : 0) | (enable_cam ? cam_bit : 0) |
           (enable_counters ? counters_bit : 0) | (enable_backtrace ? backtrace_bit : 0) | (enable_spe ? spe_bit : 0);
}

// The stored word may have more bits than the policy asks for, but not fewer: a policy with 0b01
// accepts 0b11 and refuses 0b10.
bool dbgen_feature_flags_t::accepts_flags(std::uint32_t stored) const
{
    return (stored & get_flags()) == get_flags();
}

std::uint32_t no_feature_flags_t::get_flags() const
{
    return 0;
}

bool no_feature_flags_t::accepts_flags(std::uint32_t stored) const
{
    return stored == 0 || allow_any;
}

const dbgen_feature_flags_t& all_features_policy() noexcept
{
    static const dbgen_feature_flags_t policy(true, true, true, true, true);
    return policy;
}

const dbgen_feature_flags_t& report_request_policy() noexcept
{
    static const dbgen_feature_flags_t policy(false, true, false, true, true);
    return policy;
}

const no_feature_flags_t& no_features_policy() noexcept
{
    static const no_feature_flags_t policy(false);
    return policy;
}

namespace {

void store_u32_le(std::uint8_t* out, std::uint32_t value) noexcept
{
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

std::uint32_t load_u32_le(const std::uint8_t* in) noexcept
{
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        // Widened before the shift: a byte promoted to int would be shifted into the sign bit at i
        // = 3.
        value |= static_cast<std::uint32_t>(in[i]) << (8 * i);
    }
    return value;
}

// Bytes 12-16 hold constants whose meaning is not recorded; readers check
// them (only the low byte of the u32 at 16) and writers reproduce them.
constexpr std::uint8_t format_byte_12 = 0;
constexpr std::uint8_t format_byte_13 = 1;
constexpr std::uint8_t format_byte_14 = 8;
constexpr std::uint8_t format_byte_15 = 8;
constexpr std::uint32_t format_word_16 = 8;

} // namespace

std::array<std::uint8_t, db_header_block_size> encode_header_block(const db_feature_flags_t& flags)
{
    std::array<std::uint8_t, db_header_block_size> block{};
    store_u32_le(&block[0], db_format_version);
    block[4] = format_byte_12;
    block[5] = format_byte_13;
    block[6] = format_byte_14;
    block[7] = format_byte_15;
    store_u32_le(&block[8], format_word_16);
    store_u32_le(&block[12], flags.get_flags());
    return block;
}

// Block offsets are file offsets less the 8 bytes of magic, so block[7] is byte 15 of the file.
std::optional<std::uint32_t> decode_header_block(std::span<const std::uint8_t, db_header_block_size> block) noexcept
{
    if (load_u32_le(&block[0]) != db_format_version || block[8] != format_word_16 || block[7] != format_byte_15 ||
        block[6] != format_byte_14 || block[5] != format_byte_13 || block[4] != format_byte_12) {
        return std::nullopt;
    }
    return load_u32_le(&block[12]);
}

bool is_valid_db_metadata_header(const db_feature_flags_t& flags, std::span<const std::uint8_t> file) noexcept
{
    // The size is tested first because neither the comparison with the magic nor the fixed-size
    // subspan checks bounds.
    if (file.size() < db_metadata_header_size ||
        !std::equal(db_metadata_magic.begin(), db_metadata_magic.end(), file.begin())) {
        return false;
    }
    const auto word = decode_header_block(file.subspan<8, db_header_block_size>());
    return word.has_value() && flags.accepts_flags(*word);
}

bool is_valid_db_metadata_file(const db_feature_flags_t& flags, const std::filesystem::path& path)
{
    std::error_code error;
    // On failure file_size returns the largest value, not 0, so the last test of error is what
    // catches it.
    if (!std::filesystem::is_regular_file(path, error) || std::filesystem::file_size(path, error) == 0 || error) {
        return false;
    }
    const mapped_file_t mapping(path);
    mapping.prefetch();
    return is_valid_db_metadata_header(flags, mapping.span());
}

} // namespace vantor::db
