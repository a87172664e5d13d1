#pragma once

#include <cstddef>
#include <cstdint>

namespace vantor::ozqformat::capture::perfprotocol {

// The running kernel's version from the target's uname text.
struct uname_version_t {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t patch = 0; // 0 when the release has no third number
    bool valid = false;      // both patterns matched

    friend bool operator==(const uname_version_t&, const uname_version_t&) = default;
};

// Reads "<system> <host> <release>[ <anything>]" (one blank or tab between
// fields) and the numbers at the start of the release ("6.1.57-rc2" gives 6,
// 1, 57). A text of another form is not valid; a number too large for 32 bits
// throws std::system_error "result out of range" (34). The text need not end
// with a zero byte.
uname_version_t parse_uname_version(const char* text, std::size_t length);

} // namespace vantor::ozqformat::capture::perfprotocol
