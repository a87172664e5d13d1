#pragma once

// The raw payloads of a tracepoint's samples in a perf.data file, read the way
// a capture holds them: each record packed into words and read back through
// the perf record codec.

#include <cstdint>
#include <vector>

#include "testing/perf_data_file.hpp"

namespace vantor::testing {

struct perf_raw_sample_t {
    std::uint64_t time = 0; // 0 when the samples carry no time
    std::vector<std::uint8_t> payload;
};

// The samples, in file order, of the tracepoint attribute (type 2) whose
// config is tracepoint_id. Throws perf_data_error_t when there is no such
// attribute, when its samples carry no raw payload, or when words of variable
// length (read values, call chains) stand before it.
std::vector<perf_raw_sample_t> tracepoint_raw_samples(const perf_data_file_t& file, std::uint64_t tracepoint_id);

} // namespace vantor::testing
