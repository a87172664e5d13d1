#pragma once

// The time of the analysis database: signed nanoseconds since a VM's capture
// start. The capture's time mapping owns the type (its namespace says so);
// it is declared here, with its lowest user, the metadata documents.

#include <cstdint>

namespace vantor::ozqformat::capture {

enum class delta_timestamp_t : std::int64_t {
    before_start = -1, // no time, or a time before the capture start
    zero = 0,
};

} // namespace vantor::ozqformat::capture
