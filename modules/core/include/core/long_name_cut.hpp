#pragma once

// Task names and image paths that a capture gives more bytes than any real
// one has are cut, so that a name held once per thread or per image costs
// at most this much however long the capture makes it.

#include <cstddef>
#include <string_view>

#include "core/warning.hpp"

namespace vantor {

// PATH_MAX: no real path is longer, and a task name is 16 bytes.
inline constexpr std::size_t max_name_length = 4096;

// Cuts names to max_name_length bytes and remembers whether it cut one: a
// run that cut any reports the one warning `long_name_warning` gives.
class long_name_cut_t {
public:
    std::string_view operator()(std::string_view name) noexcept
    {
        if (name.size() <= max_name_length) {
            return name;
        }
        cut_ = true;
        return name.substr(0, max_name_length);
    }

    bool cut_any() const noexcept { return cut_; }

private:
    bool cut_ = false;
};

// The warning of a run that cut a name.
warning_t long_name_warning();

} // namespace vantor
