#pragma once

// A capture of "DULRA_GRAPHICS 1" channels, written by the test encoder, and
// its generation through pass one's driver and the pass-two driver with the
// default channel processors.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "dulra_test_support.hpp"
#include "ozqformat/capture/data_mapping_set.hpp"
#include "ozqformat/capture/detail/generate_db_pass_two.hpp"
#include "ozqformat/capture/generate_db_perf_protocol.hpp"
#include "pass_one_test_support.hpp"
#include "pass_two_test_support.hpp"
#include "temporary_directory.hpp"
#include "testing/frame_encoder.hpp"
#include "testing/zolp_writer.hpp"

namespace vantor::ozqformat::test {

using bytes_t = std::vector<std::uint8_t>;
namespace swtrace = ::vantor::testing::swtrace;

inline const ::vantor::db::dbgen_feature_flags_t all_on(true, true, true, true, true);

// The VM's monotonic clock at the summary: the channels' times lie after it.
constexpr std::int64_t monotonic_base = 50;

// A software-trace channel (first byte 3) of another thread, context and
// queue of the same process, later than the example channel: one command of
// one "matrix_mul" job.
inline bytes_t second_channel()
{
    bytes_t channel = swtrace::directory(swtrace::dulra_declarations(), 3, 8);
    swtrace::message_writer_t m(8, 4);
    const auto& d = swtrace::dulra_declaration;
    using u = std::uint64_t;
    const u tid = 4343, queue = 0x5100, ctx = 0xBEEF, kernel = 0x6100, command = 0x7101, closure = 0x9101;
    u t = 5000;
    m.message(d("CINSTR_TL_ENUM"), {std::string("clEnqueueNDRangeKernel"), u{1}});
    m.message(d("CINSTR_TL_NEW_QUEUE"), {t++, tid, queue});
    m.message(d("CINSTR_TL_ATTRIB_QUEUE_DEVICE_NAME"), {t++, tid, queue, std::string("GPU0")});
    m.message(d("CINSTR_TL_RET_QUEUE_CTX"), {t++, tid, queue, ctx});
    m.message(d("CINSTR_TL_ATTRIB_KERNEL_NAME"), {t++, tid, kernel, std::string("matrix_mul")});
    m.message(d("CINSTR_TL_NEW_COMMAND"), {t++, tid, command});
    m.message(d("CINSTR_TL_ATTRIB_THREAD_API_NAME"), {t++, tid, u{1}});
    m.message(d("CINSTR_TL_RET_COMMAND_QUEUE"), {t++, tid, command, queue});
    m.message(d("CINSTR_TL_ATTRIB_COMMAND_API_NAME"), {t++, tid, command, u{1}});
    m.message(d("CINSTR_TL_NEW_CLOSURE"), {t++, tid, closure});
    m.message(d("CINSTR_TL_RET_CLOSURE_COMMAND"), {t++, tid, closure, command});
    m.message(d("CINSTR_TL_RET_CLOSURE_KERNEL"), {t++, tid, closure, kernel});
    m.message(d("CINSTR_TL_ATTRIB_CLOSURE_TIMESTAMPS"), {t + 100, tid, closure, t + 20, t + 70});
    t += 101;
    m.message(d("CINSTR_TL_DEL_CLOSURE"), {t++, tid, closure});
    m.message(d("CINSTR_TL_BLOCK_QUEUE"), {t++, tid, queue});
    m.message(d("CINSTR_TL_DEL_COMMAND"), {t++, tid, command});
    channel.insert(channel.end(), m.data().begin(), m.data().end());
    return channel;
}

inline std::vector<bytes_t> cut(const bytes_t& channel, std::size_t frame)
{
    std::vector<bytes_t> frames;
    for (std::size_t at = 0; at < channel.size(); at += frame) {
        const auto piece = std::span(channel).subspan(at, std::min(frame, channel.size() - at));
        frames.emplace_back(piece.begin(), piece.end());
    }
    return frames;
}

// Data file 0: the example channel, and the second channel unless alone,
// each cut into frames of the given size.
inline bytes_t capture_file(std::size_t frame, bool second = true)
{
    ::vantor::testing::smessage_t message;
    message.wallclock_time = 1700;
    message.boot_time = 3;
    message.monotonic_time = monotonic_base;
    message.clock_monotonic_start = 7;
    message.attributes = {{"perf.is_system_wide", "1"}, {"uname", "Linux t 6.1.0"}};
    std::vector<std::vector<bytes_t>> channels{cut(::vantor::testing::zolp::example_channel(), frame)};
    if (second) {
        channels.push_back(cut(second_channel(), frame));
    }
    return ::vantor::testing::external_channels_data_file(message, "DULRA_GRAPHICS 1", channels);
}

// The example counters as a capture defines them: the "KOV_Dulra-" ones
// belong to the one GPU, the Tolbrin job slots are activities.
inline capture::detail::capture_xml_properties_t dulra_properties()
{
    auto properties = testing::perf_properties();
    properties.counters = external::test::example_counters();
    for (auto& [key, description] : properties.counters) {
        auto& counter = description.counter.common;
        if (!counter.counter_name.starts_with("KOV_Dulra-")) {
            continue;
        }
        auto& basic = counter.basic_properties;
        basic.device_type.basic_device_type = basic_device_type_t::gpu;
        basic.core_count = 1;
        if (counter.counter_name.starts_with("KOV_Dulra-Tolbrin_")) {
            basic.counter_class = counter_class_t::activity;
            basic.activities = {{"Idle", 0}, {"Running", 0x00FF00}};
        }
    }
    return properties;
}

// A generated capture: its database directory, or why it failed.
struct generated_t {
    std::string failure;
    std::filesystem::path db;
};

// Both passes over the capture in a directory of its own, with the
// pass-two driver's own processors and record writers.
inline generated_t generate(const ::vantor::testing::temporary_directory_t& directory, const bytes_t& file)
{
    {
        const capture::data_mapping_set_t files(directory.path());
        std::ofstream(files.file_path(0), std::ios::binary)
            .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    }
    capture::detail::generate_db_pass_two_t driver;
    capture::data_mapping_set_t data_files(directory.path());
    cancellation_predicate_t cancellation;
    testing::recording_step_monitor_t progress;
    analysis::analysis_result_t result{};
    generated_t generated;
    generated.failure = testing::failure_of([&] {
        result = capture::perfprotocol::detail::generate_db_perf_protocol(driver, directory.path(), "analyze_capture",
                                                                          progress, cancellation, dulra_properties(),
                                                                          data_files, all_on);
    });
    if (generated.failure.empty() && result != analysis::analysis_result_t::success) {
        generated.failure = "result " + std::to_string(static_cast<int>(result));
    }
    generated.db = directory.path() / "db";
    return generated;
}

inline std::string read_text(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every file of a database directory by name, with its bytes.
inline std::map<std::string, std::string> db_files(const std::filesystem::path& db)
{
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(db)) {
        files.emplace(entry.path().filename().string(), read_text(entry.path()));
    }
    return files;
}

} // namespace vantor::ozqformat::test
