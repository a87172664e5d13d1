#pragma once

// Which kind of capture a directory holds, told by the file that is present.

#include <cstdint>
#include <iosfwd>

#include "core/capture_layout.hpp"

namespace vantor::captures {

enum class capture_type_t : std::int32_t {
    unknown = 0,
    // captured.xml of a perf protocol of a supported version.
    ozq_capture = 1,
    // hoskel.raw starting with a raw-capture header of version 1 to 3.
    hoskel_capture = 2,
    // qerb-trace.xml.
    qerb_trace = 3,
};

// "unknown", "ozq_capture", "hoskel_capture", "qerb_trace"; any other value
// as "capture_type_t(<n>)".
std::ostream& operator<<(std::ostream& out, capture_type_t type);

// Tests, in this order and reading only the root: captured.xml (a regular
// file, links followed) of a perf protocol that generation supports; a
// regular qerb-trace.xml; a regular hoskel.raw, which decides alone: a
// hoskel capture when its first bytes hold a supported header, else unknown.
// captured.xml of another protocol, or of an unsupported version, falls
// through to the other tests. A captured.xml that cannot be read or parsed
// throws codec_exception_t code 6 ("captured.xml could not be parsed.
// XMLError=<n>"); a hoskel.raw that cannot be mapped throws the mapping's
// error.
capture_type_t determine_capture_type(const analysis::capture_directory_t& capture_directory);

} // namespace vantor::captures
