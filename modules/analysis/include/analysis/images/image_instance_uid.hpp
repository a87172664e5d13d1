#pragma once

// Names one image instance within a report: the kernel, the JIT-compiled
// code, or an ordinary image numbered from first_free_uid on.

#include <cstdint>
#include <iosfwd>

namespace vantor::analysis::images {

enum class image_instance_uid_t : std::uint64_t {
    unknown = 0,
    kernel = 1,
    jitdump = 2,
    first_free_uid = 3,
};

// "unknown", "kernel", "jitdump", else the decimal number.
std::ostream& operator<<(std::ostream& out, image_instance_uid_t uid);

} // namespace vantor::analysis::images
