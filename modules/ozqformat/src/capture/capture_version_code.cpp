/*
 * Turns a raw protocol number into a classed major.minor.patch code and answers version questions
 * from it. make_capture_version_code sorts the number into a class; the comparisons and both gates
 * work on its result, so a change to its ranges moves them all. Numbers that fit no range get an
 * unrecognised class, which compares as unordered and fails the protocol check.
 */
#include "ozqformat/capture/capture_version_code.hpp"

#include "core/assertion_failure.hpp"

namespace vantor::ozqformat {
namespace {

using class_t = capture_version_class_t;

constexpr std::uint32_t last_legacy_minor = 23;
constexpr std::uint32_t first_release = 600;
constexpr std::uint32_t last_release = 99999;
// The decimal digits above the low five of a development number become the code's extra value:
// 300980 splits into version 980 and extra 3.
constexpr std::uint32_t development_build_factor = 100000;
constexpr std::uint32_t first_development_version = 750;

[[noreturn]] void invalid_class()
{
    VANTOR_FAIL("Invalid capture_version_class_t");
}

// major.minor.patch of a release or development number written as decimal
// digits: 965 is 9.6.5, 1005 is 10.0.5.
constexpr capture_version_code_t decimal_version(class_t version_class, std::uint32_t digits,
                                                 std::uint32_t extra) noexcept
{
    return {version_class, digits / 100, digits / 10 % 10, digits % 10, extra};
}

bool is_versioned(class_t version_class)
{
    switch (version_class) {
    case class_t::legacy:
    case class_t::development:
    case class_t::release:
        return true;
    case class_t::unrecognised:
    case class_t::unrecognised_large:
        return false;
    }
    invalid_class();
}

std::partial_ordering compare_triple(capture_version_code_t code, std::uint32_t major, std::uint32_t minor,
                                     std::uint32_t patch)
{
    // An unrecognised code has no version to order, so <, > and == against it are all false.
    if (!is_versioned(code.version_class())) {
        return std::partial_ordering::unordered;
    }
    constexpr std::uint32_t byte = 256;
    const std::uint32_t left = code.major_version() * 65536 + code.minor_version() * byte + code.patch_version();
    // Packs the triple into one number: 9.6.5 is 9 * 65536 + 6 * 256 + 5 = 591365. The given minor
    // and patch wrap to a byte so that neither carries into the field above it.
    const std::uint32_t right = major * 65536 + minor % byte * byte + patch % byte;
    return left <=> right;
}

} // namespace

std::partial_ordering capture_version_code_t::compare(std::uint32_t major, std::uint32_t minor,
                                                      std::uint32_t patch) const
{
    return compare_triple(*this, major, minor, patch);
}

capture_version_code_t make_capture_version_code(std::uint32_t protocol) noexcept
{
    const auto as_signed = static_cast<std::int32_t>(protocol);
    if (protocol >= 1 && protocol <= last_legacy_minor) {
        return {class_t::legacy, 5, protocol, 0, 0};
    }
    // Three-digit legacy numbers carry a patch digit: 237 is 5.23.7 and 250 is 5.25.0.
    if (protocol >= 230 && protocol <= 250) {
        return {class_t::legacy, 5, protocol / 10, protocol % 10, 0};
    }
    if (protocol == 260) {
        return {class_t::legacy, 5, 25, 2, 0};
    }
    if (protocol >= first_release && protocol <= last_release) {
        return decimal_version(class_t::release, protocol, 0);
    }
    // Compared as signed, so negative development protocols pass on to the branches below.
    if (as_signed > static_cast<std::int32_t>(last_release)) {
        return {class_t::unrecognised_large, 0, 0, 0, protocol};
    }
    if (as_signed >= 0) {
        return {class_t::unrecognised, 0, 0, 0, protocol};
    }
    // Unsigned negation wraps, so it gives the magnitude even of the lowest 32-bit value, which
    // has no positive signed counterpart.
    const std::uint32_t magnitude = 0u - protocol;
    const std::uint32_t version = magnitude % development_build_factor;
    if (version < first_development_version) {
        return {class_t::unrecognised, 0, 0, 0, protocol};
    }
    return decimal_version(class_t::development, version, magnitude / development_build_factor);
}

std::partial_ordering compare_protocol(const xml::captured_protocol_t& protocol, std::uint32_t major,
                                       std::uint32_t minor, std::uint32_t patch)
{
    return make_capture_version_code(protocol.protocol).compare(major % 256, minor, patch);
}

bool check_protocol_version(std::uint32_t protocol)
{
    const capture_version_code_t code = make_capture_version_code(protocol);
    const std::uint32_t major = code.major_version();
    const std::uint32_t minor = code.minor_version();
    switch (code.version_class()) {
    case class_t::unrecognised:
    case class_t::unrecognised_large:
    case class_t::legacy:
        return false;
    case class_t::release:
        // Two rules met at 9.5; together they take 8.8 up to 9.6, any patch.
        if (major < 9 || (major == 9 && minor < 5)) {
            return (major == 8 && minor >= 8) || (major == 9 && minor <= 7);
        }
        return major == 9 && minor < 7;
    case class_t::development:
        // The extra value is not looked at, so -980 and -100980 both pass.
        return major == 9 && minor == 8 && code.patch_version() == 0;
    }
    invalid_class();
}

bool atrace_enabled_by_version(std::uint32_t protocol)
{
    // Unordered is not less, so unrecognised protocols give false; release 929 gives true and 930
    // false.
    return make_capture_version_code(protocol).compare(9, 3, 0) < 0;
}

} // namespace vantor::ozqformat
