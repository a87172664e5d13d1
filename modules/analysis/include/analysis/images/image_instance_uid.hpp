#pragma once

// Names one image instance of a capture: the images of the image model, plus
// three fixed instances for code that no image file holds.

#include <cstdint>
#include <iosfwd>
#include <string_view>

namespace vantor::analysis::images {

enum class image_instance_uid_t : std::uint64_t {
    unknown = 0,
    kernel = 1,
    // The synthetic image of the jitted code a report's samples hit.
    jitdump = 2,
    // Real images are numbered from here.
    first_free_uid = 3,
};

// The image name of the jitted code's instance, in image records of reports
// and in the image metadata entry written for it; only its hash depends on
// the capture.
inline constexpr std::string_view jitted_code_image_name = "<jitted-code>";

// "unknown", "kernel" and "jitdump" for the fixed instances, else the number.
std::ostream& operator<<(std::ostream& out, image_instance_uid_t uid);

} // namespace vantor::analysis::images
