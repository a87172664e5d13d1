#pragma once

// Which kinds of data a database holds, as a 32-bit word in its metadata
// header, and the policies that say which word a writer stores and which
// stored words a reader accepts.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

namespace vantor::db {

class db_feature_flags_t {
public:
    virtual ~db_feature_flags_t() = default;
    virtual std::uint32_t get_flags() const = 0;
    virtual bool accepts_flags(std::uint32_t stored) const = 0;
};

// The features a capture database generator decoded. A reader asks for the
// features it needs; a stored word holding more is still acceptable.
class dbgen_feature_flags_t final : public db_feature_flags_t {
public:
    static constexpr std::uint32_t annotations_bit = 0x01;
    static constexpr std::uint32_t cam_bit = 0x02;
    static constexpr std::uint32_t counters_bit = 0x04;
    static constexpr std::uint32_t backtrace_bit = 0x08;
    static constexpr std::uint32_t spe_bit = 0x10;

    constexpr dbgen_feature_flags_t(bool annotations, bool cam, bool counters, bool backtrace, bool spe) noexcept
        : enable_annotations(annotations), enable_cam(cam), enable_counters(counters), enable_backtrace(backtrace),
          enable_spe(spe)
    {}

    std::uint32_t get_flags() const override;
    bool accepts_flags(std::uint32_t stored) const override;

    bool enable_annotations;
    bool enable_cam;
    bool enable_counters;
    bool enable_backtrace;
    bool enable_spe;
};

// Report databases carry no features.
class no_feature_flags_t final : public db_feature_flags_t {
public:
    constexpr explicit no_feature_flags_t(bool allow_any_flags = false) noexcept : allow_any(allow_any_flags) {}

    std::uint32_t get_flags() const override;
    bool accepts_flags(std::uint32_t stored) const override;

    bool allow_any;
};

// The qerb and hoskel generators: every feature (0x1F).
const dbgen_feature_flags_t& all_features_policy() noexcept;
// What opening a report needs of an ozq capture database: CAM, backtraces
// and SPE (0x1A).
const dbgen_feature_flags_t& report_request_policy() noexcept;
// Report databases: word 0, and only word 0 is accepted.
const no_feature_flags_t& no_features_policy() noexcept;

inline constexpr std::size_t db_header_block_size = 16;

// Bytes 8-23 of a metadata file for the policy's word.
std::array<std::uint8_t, db_header_block_size> encode_header_block(const db_feature_flags_t& flags);

// The stored feature word when bytes 8-23 are a valid header block.
std::optional<std::uint32_t> decode_header_block(std::span<const std::uint8_t, db_header_block_size> block) noexcept;

// Whether the whole 24-byte header of the metadata file is intact and the
// policy accepts its word. Never reads the entries, so it cannot tell a
// database cut short: reuse asks db::read::find_db_files_damage, which
// begins with this test. A path that is missing, empty, short or not a
// regular file gives false.
bool is_valid_db_metadata_header(const db_feature_flags_t& flags, std::span<const std::uint8_t> file) noexcept;
bool is_valid_db_metadata_file(const db_feature_flags_t& flags, const std::filesystem::path& path);

} // namespace vantor::db
