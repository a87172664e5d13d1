/*
 * Unpacks a C caller's option bits into analysis options, with two options fixed whatever the
 * caller passes.
 */
#include "capi-impl/analysis_options_bits.hpp"

namespace vantor::capi::impl {

analysis::analysis_options_t analysis_options_from_bits(std::uint32_t bits) noexcept
{
    const auto bit = [bits](unsigned position) { return ((bits >> position) & 1U) != 0; };
    // For example, bits 0x30 (binary 110000) set positions 4 and 5, asking for the samples and SPE
    // reports.
    return {
        .regenerate_database = bit(0),
        .regenerate_reports = bit(1),
        .take_images_directory = bit(2),
        .take_jitdumps_directory = bit(3),
        .samples_report = bit(4),
        .spe_report = bit(5),
        .cam_report = false,
        .qerb_cycle_counting = bit(6),
        .read_debug_information = true,
    };
}

} // namespace vantor::capi::impl
