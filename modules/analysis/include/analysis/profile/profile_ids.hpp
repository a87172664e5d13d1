#pragma once

// The numbers by which a report names its groups, columns and symbols.

#include <cstddef>
#include <cstdint>
#include <iosfwd>

namespace vantor::analysis::profile {

// One report group of a report. The samples report's metrics group is 1; its
// plain groups are 0 (off-CPU), 2 (periodic samples) and 5 + the counter key
// of the sampling event; 3 and 4 are the SPE report's.
enum class profiling_report_group_t : std::uint64_t {
    off_cpu = 0,
    metrics = 1,
    periodic_samples = 2,
    first_sampling_event = 5,
};

// A frame's symbol within one report: dense from 1 in first-use order.
enum class global_symbol_uid_t : std::uint64_t {
    unknown = 0,
};

// A column within one report group: dense from 0 in first-use order.
enum class backtrace_column_uid_t : std::uint64_t {
    invalid = ~std::uint64_t{0},
};

// What kind of sample a capture's backtrace sample is.
enum class sample_classification_t : std::uint32_t {
    periodic = 0,
    sampling_event = 1,
    off_cpu = 2,
    metric_counter_group = 3,
};

// Decimal, or "unknown" for 0.
std::ostream& operator<<(std::ostream& out, global_symbol_uid_t uid);
std::ostream& operator<<(std::ostream& out, profiling_report_group_t group);
std::ostream& operator<<(std::ostream& out, backtrace_column_uid_t uid);

} // namespace vantor::analysis::profile
