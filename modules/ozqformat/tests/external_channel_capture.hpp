#pragma once

// An ozq capture of external channels through the real generation: a
// summary frame, then each channel's name line and bytes over three external
// frames of its own descriptor, cut inside messages; pass one's driver
// indexes the channels and the pass-two driver replays them through the
// default processors into <capture>/db.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ozqformat/capture/data_mapping_set.hpp"
#include "ozqformat/capture/detail/generate_db_pass_two.hpp"
#include "ozqformat/capture/generate_db_perf_protocol.hpp"
#include "pass_one_test_support.hpp"
#include "testing/frame_encoder.hpp"

namespace vantor::ozqformat::test {

inline const ::vantor::db::dbgen_feature_flags_t all_features(true, true, true, true, true);

inline ::vantor::testing::bytes_t summary_frame(std::uint64_t monotonic_base)
{
    ::vantor::testing::smessage_t message;
    message.wallclock_time = 1700;
    message.boot_time = 3;
    message.monotonic_time = static_cast<std::int64_t>(monotonic_base);
    message.clock_monotonic_start = 7;
    message.attributes = {{"perf.is_system_wide", "1"}, {"uname", "Linux t 6.1.0"}};
    return ::vantor::testing::summary_frame_builder_t().smessage(message).core(0, 0, "Other").frame();
}

// The channel's name line and bytes over three external frames of its
// descriptor, cut inside messages.
inline std::vector<::vantor::testing::bytes_t> external_frames(std::int32_t fd, const std::string& name,
                                                               const ::vantor::testing::bytes_t& stream)
{
    ::vantor::testing::bytes_t all(name.begin(), name.end());
    all.push_back('\n');
    all.insert(all.end(), stream.begin(), stream.end());
    const std::size_t third = std::max<std::size_t>(1, all.size() / 3);
    std::vector<::vantor::testing::bytes_t> frames;
    for (std::size_t begin = 0; begin < all.size(); begin += third) {
        const auto piece = std::span<const std::uint8_t>(all).subspan(begin, std::min(third, all.size() - begin));
        frames.push_back(::vantor::testing::external_frame_builder_t().data(fd, piece).frame());
    }
    return frames;
}

// Data file 0 of a capture in the directory: the summary, the leading
// frames (proc records, say), then each channel's frames on a descriptor of
// its own.
inline void write_external_capture_file(const std::filesystem::path& directory, std::uint64_t monotonic_base,
                                        const std::vector<std::pair<std::string, ::vantor::testing::bytes_t>>& channels,
                                        const std::vector<::vantor::testing::bytes_t>& leading_frames = {})
{
    ::vantor::testing::bytes_t file;
    ::vantor::testing::append_frame(file, summary_frame(monotonic_base));
    for (const auto& frame : leading_frames) {
        ::vantor::testing::append_frame(file, frame);
    }
    std::int32_t fd = 5;
    for (const auto& [name, stream] : channels) {
        for (const auto& frame : external_frames(fd, name, stream)) {
            ::vantor::testing::append_frame(file, frame);
        }
        ++fd;
    }
    const capture::data_mapping_set_t files(directory);
    std::ofstream(files.file_path(0), std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
}

// Both passes, the given pass-two driver among them, over a capture of the
// summary, the leading frames and the channels' frames; the failure's text,
// or "" when the generation returned success.
inline std::string
generate_external_capture(const std::filesystem::path& directory, std::uint64_t monotonic_base,
                          const std::vector<std::pair<std::string, ::vantor::testing::bytes_t>>& channels,
                          const capture::detail::capture_xml_properties_t& properties = testing::perf_properties(),
                          const capture::detail::generate_db_pass_two_t& pass_two = {},
                          const std::vector<::vantor::testing::bytes_t>& leading_frames = {})
{
    write_external_capture_file(directory, monotonic_base, channels, leading_frames);
    capture::data_mapping_set_t files(directory);
    testing::recording_step_monitor_t progress;
    const cancellation_predicate_t cancellation;
    analysis::analysis_result_t result{};
    const std::string failure = testing::failure_of([&] {
        result = capture::perfprotocol::detail::generate_db_perf_protocol(
            pass_two, directory, "analyze_capture", progress, cancellation, properties, files, all_features);
    });
    if (!failure.empty()) {
        return failure;
    }
    return result == analysis::analysis_result_t::success ? "" : "result " + std::to_string(static_cast<int>(result));
}

} // namespace vantor::ozqformat::test
