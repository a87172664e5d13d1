#pragma once

// A capture data file that carries "KOVNN_V1" channels, for tests that run
// the capture passes (and what reads their database) over a neural-network
// timeline: the timeline facts of the kovnn writer, framed as the capture
// daemon frames an external channel.

#include <cstdint>
#include <vector>

#include "testing/frame_encoder.hpp"

namespace vantor::testing::kovnn {

// The VM's monotonic clock at the capture's start: a timeline time of
// capture_monotonic_base + t lies t ns into the capture.
inline constexpr std::uint64_t capture_monotonic_base = 50'000'000'000;

// Data file 0 of a one-VM capture: the summary (monotonic base, two cores),
// then the channels' frames, one external frame each, taken in turn from
// each channel that has any left (channel i on descriptor 3 + i, its first
// frame after the name line "KOVNN_V1"), then one frame closing every
// descriptor.
bytes_t capture_data_file(const std::vector<std::vector<bytes_t>>& channels);

} // namespace vantor::testing::kovnn
