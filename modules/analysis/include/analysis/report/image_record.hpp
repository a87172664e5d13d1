#pragma once

// What a report stores of each image its symbols refer to, so that a loaded
// report sees the image numbers it was generated with and can tell whether
// the image metadata still fits.

#include <cstdint>
#include <string>
#include <unordered_map>

#include "analysis/images/image_instance_uid.hpp"
#include "analysis/profile/profile_ids.hpp"
#include "core/types/input_hash.hpp"

namespace vantor::analysis::report {

struct image_record_t {
    std::string image_name;
    // The member name when the image lies in an archive, else empty.
    std::string entry_name;
    // functions.bin's image hash; 0 for an image without metadata.
    std::uint64_t image_hash = 0;

    friend bool operator==(const image_record_t&, const image_record_t&) = default;
};

using image_record_map_t = input_map_t<images::image_instance_uid_t, image_record_t>;

} // namespace vantor::analysis::report
