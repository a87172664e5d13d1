#pragma once

// What a definition record of a CAM report stream holds: the token of its
// keyed record in index.db. The writers of the report streams and the
// report's loader agree on these values.

#include <cstdint>

namespace vantor::analysis::report {

enum class cam_metadata_token_t : std::int64_t {
    view = 0,
    label = 1,
    track = 2,
    job_description = 3,
    job_properties = 4,
};

} // namespace vantor::analysis::report
