#pragma once

// The capture protocol number of captured.xml has been written in several
// numbering schemes; the version code turns any of them into one value that
// every version gate compares with a version triple.

#include <compare>
#include <cstdint>
#include <string_view>

#include "core/xml/counter_attributes.hpp"
#include "ozqformat/xml/captured_xml.hpp"

namespace vantor::ozqformat {

enum class capture_version_class_t : std::uint8_t {
    // 0, 24..229, 251..259, 261..599, and negative numbers below 750 in their
    // last five digits: unordered.
    unrecognised = 0,
    // 100000 and above: unordered.
    unrecognised_large = 1,
    // 1..23, 230..250 and 260: the 5.x protocols.
    legacy = 2,
    // Negative numbers: -(build * 100000 + version).
    development = 3,
    // 600..99999: major.minor.patch as decimal digits.
    release = 4,
};

// One u64: class in bits 0-2, major in 3-15, minor in 16-23, patch in 24-31,
// extra in 32-63 (the protocol number itself for the unrecognised classes,
// the build number for development codes, otherwise 0). Classes 5 to 7 are
// never made; every operation that meets one fails the assertion "Invalid
// capture_version_class_t".
class capture_version_code_t {
public:
    constexpr capture_version_code_t() noexcept = default;
    constexpr capture_version_code_t(capture_version_class_t version_class, std::uint32_t major, std::uint32_t minor,
                                     std::uint32_t patch, std::uint32_t extra) noexcept
        : raw_((static_cast<std::uint64_t>(version_class) & class_mask) |
               ((std::uint64_t{major} & major_mask) << major_shift) |
               ((std::uint64_t{minor} & byte_mask) << minor_shift) |
               ((std::uint64_t{patch} & byte_mask) << patch_shift) | (std::uint64_t{extra} << extra_shift))
    {}

    static constexpr capture_version_code_t from_raw(std::uint64_t raw) noexcept
    {
        capture_version_code_t code;
        code.raw_ = raw;
        return code;
    }

    [[nodiscard]] constexpr std::uint64_t raw() const noexcept { return raw_; }
    [[nodiscard]] constexpr capture_version_class_t version_class() const noexcept
    {
        return static_cast<capture_version_class_t>(raw_ & class_mask);
    }
    [[nodiscard]] constexpr std::uint32_t major_version() const noexcept
    {
        return static_cast<std::uint32_t>((raw_ >> major_shift) & major_mask);
    }
    [[nodiscard]] constexpr std::uint32_t minor_version() const noexcept
    {
        return static_cast<std::uint32_t>((raw_ >> minor_shift) & byte_mask);
    }
    [[nodiscard]] constexpr std::uint32_t patch_version() const noexcept
    {
        return static_cast<std::uint32_t>((raw_ >> patch_shift) & byte_mask);
    }
    [[nodiscard]] constexpr std::uint32_t extra() const noexcept
    {
        return static_cast<std::uint32_t>(raw_ >> extra_shift);
    }

    // The code against major.minor.patch (minor and patch taken mod 256).
    // Codes of the unrecognised classes are unordered, so every relational
    // test is false for them.
    [[nodiscard]] std::partial_ordering compare(std::uint32_t major, std::uint32_t minor, std::uint32_t patch) const;

    friend constexpr bool operator==(capture_version_code_t, capture_version_code_t) noexcept = default;

private:
    static constexpr std::uint64_t class_mask = 0x7;
    static constexpr std::uint64_t major_mask = 0x1FFF;
    static constexpr std::uint64_t byte_mask = 0xFF;
    static constexpr int major_shift = 3;
    static constexpr int minor_shift = 16;
    static constexpr int patch_shift = 24;
    static constexpr int extra_shift = 32;

    std::uint64_t raw_ = 0;
};

// Total: every protocol number has a code.
capture_version_code_t make_capture_version_code(std::uint32_t protocol) noexcept;

// compare for the record's protocol number, with the major version also
// taken mod 256.
std::partial_ordering compare_protocol(const xml::captured_protocol_t& protocol, std::uint32_t major,
                                       std::uint32_t minor, std::uint32_t patch);

// Whether database generation supports the protocol: releases 8.8.0 up to
// but excluding 9.7.0 (protocols 880 to 969), and development 9.8.0 of any
// build.
bool check_protocol_version(std::uint32_t protocol);

// Captures before 9.3.0 always carry atrace data; later ones (and those of
// unrecognised versions) only when a counter is named "atrace_enable".
bool atrace_enabled_by_version(std::uint32_t protocol);

inline constexpr std::string_view atrace_counter_name = "atrace_enable";

inline std::string_view counter_name_of(const capture_counter_attributes_t& counter) noexcept
{
    return counter.common.counter_name;
}

// counters maps a counter key to a counter record whose name
// counter_name_of gives.
template <typename counters_map_t>
bool is_atrace_enabled(const counters_map_t& counters, const xml::captured_protocol_t& protocol)
{
    if (atrace_enabled_by_version(protocol.protocol)) {
        return true;
    }
    for (const auto& [key, counter] : counters) {
        if (counter_name_of(counter) == atrace_counter_name) {
            return true;
        }
    }
    return false;
}

} // namespace vantor::ozqformat
