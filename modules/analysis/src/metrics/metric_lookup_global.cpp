#include "analysis/metrics/metric_lookup.hpp"

namespace vantor::analysis::metrics {

// Apart from the lookup itself so that code and tests that bring their own
// catalogue do not pull in the library's.
std::optional<metric_lookup_result_t> find_metric_for_counter(std::string_view counter_name) noexcept
{
    return find_metric_for_counter(metric_catalogue, counter_name);
}

} // namespace vantor::analysis::metrics
