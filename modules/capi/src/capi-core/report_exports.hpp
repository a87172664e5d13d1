#pragma once

#include <cstdint>

#include "capi/capi-core/vantor_capi.h"
#include "captures/generate_report.hpp"

namespace vantor::analysis::report {
class samples_report_base_t;
} // namespace vantor::analysis::report

namespace vantor::capi {

// zq_report_open with the generators passed in, so that the report set can
// be made of fakes; zq_report_open passes the library's. Arguments are
// checked by the caller.
zq_status_t open_report(const char* path, std::uint32_t option_bits, cancellation_predicate_t& cancellation,
                        percent_progress_monitor_factory_t& factory, zq_report_t** report,
                        const captures::report_driver_generators_t& generators);

// The report that serves a report group: the SPE report for the SPE groups
// (3 and 4), the samples report for every other; null when absent.
analysis::report::samples_report_base_t* report_for_group(const captures::report_object_t& report,
                                                          std::uint64_t group) noexcept;

} // namespace vantor::capi
