#include "testing/kovnn_capture.hpp"

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace vantor::testing::kovnn {

bytes_t capture_data_file(const std::vector<std::vector<bytes_t>>& channels)
{
    smessage_t message;
    message.wallclock_time = 1700;
    message.boot_time = 3;
    message.monotonic_time = static_cast<std::int64_t>(capture_monotonic_base);
    message.clock_monotonic_start = 7;
    message.attributes = {{"perf.is_system_wide", "1"}, {"uname", "Linux t 6.1.0"}};
    summary_frame_builder_t summary;
    summary.smessage(message);
    summary.core(0, 0, "Other").core(1, 0, "Other");

    bytes_t file;
    append_frame(file, summary.frame());
    std::size_t longest = 0;
    for (const auto& channel : channels) {
        longest = std::max(longest, channel.size());
    }
    constexpr std::string_view name_line = "KOVNN_V1\n";
    for (std::size_t i = 0; i < longest; ++i) {
        for (std::size_t c = 0; c < channels.size(); ++c) {
            if (i >= channels[c].size()) {
                continue;
            }
            const auto fd = static_cast<std::int32_t>(3 + c);
            bytes_t bytes;
            if (i == 0) {
                bytes.assign(name_line.begin(), name_line.end());
            }
            bytes.insert(bytes.end(), channels[c][i].begin(), channels[c][i].end());
            append_frame(file, external_frame_builder_t().data(fd, bytes).frame());
        }
    }
    external_frame_builder_t close;
    for (std::size_t c = 0; c < channels.size(); ++c) {
        close.close(static_cast<std::int32_t>(3 + c));
    }
    append_frame(file, close.frame());
    return file;
}

} // namespace vantor::testing::kovnn
