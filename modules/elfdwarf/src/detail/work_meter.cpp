// The meter's check: compiled in where VANTOR_WORK_METER is set.

#include <cstdio>
#include <cstdlib>

#include "elfdwarf/detail/extraction_costs.hpp"

namespace vantor::elfdwarf::detail {

bool work_meter_checks() noexcept
{
#ifdef VANTOR_WORK_METER
    return true;
#else
    return false;
#endif
}

// Holds each counter of the finished work against the screen's upper bound, in a fixed order, so
// only the first one exceeded is reported. Without the macro the body is empty.
void work_meter_t::check() const noexcept
{
#ifdef VANTOR_WORK_METER
    const auto over = [](const char* what, std::uint64_t actual, std::uint64_t predicted) {
        // The prediction is inclusive: 100 read against 100 predicted passes, 101 aborts.
        if (actual <= predicted) {
            return;
        }
        std::fprintf(stderr,
                     "==work meter== the extraction read %llu %s where the DWARF screen predicted at most %llu\n",
                     static_cast<unsigned long long>(actual), what, static_cast<unsigned long long>(predicted));
        // abort() need not flush open streams, so the message is pushed out first.
        std::fflush(stderr);
        std::abort();
    };
    over("range-list entries", range_entries_read, predicted_range_entries);
    over("entry and attribute visits", entry_visits, predicted_entry_visits);
    over("attributes looked up", attribute_reads, predicted_attribute_reads);
#endif
}

} // namespace vantor::elfdwarf::detail
