/*
 * Wraps the given channels in a capture data file, with fixed clock values and attributes in its
 * session message so that the surroundings are the same for each call.
 */
#include "testing/kovnn_capture.hpp"

namespace vantor::testing::kovnn {

bytes_t capture_data_file(const std::vector<std::vector<bytes_t>>& channels)
{
    smessage_t message;
    message.wallclock_time = 1700;
    message.boot_time = 3;
    message.monotonic_time = static_cast<std::int64_t>(capture_monotonic_base);
    message.clock_monotonic_start = 7;
    message.attributes = {{"perf.is_system_wide", "1"}, {"uname", "Linux t 6.1.0"}};
    return external_channels_data_file(message, "KOVNN_V1", channels);
}

} // namespace vantor::testing::kovnn
