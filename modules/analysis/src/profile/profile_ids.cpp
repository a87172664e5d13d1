/*
 * Prints the profile's ids as plain decimal numbers through a cast to a 64-bit integer, except
 * that the unknown symbol uid is written as the word unknown.
 */
#include "analysis/profile/profile_ids.hpp"

#include <ostream>

namespace vantor::analysis::profile {

std::ostream& operator<<(std::ostream& out, global_symbol_uid_t uid)
{
    if (uid == global_symbol_uid_t::unknown) {
        return out << "unknown";
    }
    return out << static_cast<std::uint64_t>(uid);
}

std::ostream& operator<<(std::ostream& out, profiling_report_group_t group)
{
    return out << static_cast<std::uint64_t>(group);
}

std::ostream& operator<<(std::ostream& out, backtrace_column_uid_t uid)
{
    return out << static_cast<std::uint64_t>(uid);
}

} // namespace vantor::analysis::profile
