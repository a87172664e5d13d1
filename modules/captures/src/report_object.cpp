/*
 * Keeps the generation result and the report set of one capture together and loads sample data
 * from the reports on request. The two public loaders share one template, which opens a progress
 * monitor, turns away a missing or empty report and otherwise delegates to the requested report
 * group.
 */
#include <utility>

#include "captures/generate_report.hpp"
#include "core/assertion_failure.hpp"
#include "core/executors/percent_progress_monitor.hpp"
#include "core/executors/progress_monitor_to_percent_progress.hpp"

namespace vantor::captures {
namespace {

using analysis::report::samples_data_t;

// The working step's label of each kind of load.
template <int kind>
struct label_helper_t {
    // The step is ignored, so the label stays the same during the whole load. Kind 0 selects the
    // backtrace text and any other kind the SPE text.
    static const char* label(simple_progress_step_t) noexcept
    {
        return kind == 0 ? "Loading Backtrace" : "Loading SPE";
    }
};

template <int kind>
std::optional<samples_data_t>
load_samples(const analysis::report::samples_report_base_t* report, executor_interface_t& executor,
             cancellation_predicate_t& cancellation, percent_progress_monitor_factory_t& progress,
             const analysis::report::time_and_thread_filter_t& filter, const analysis::report::load_options_t& options,
             const analysis::report::grouping_set_t& grouping, analysis::profile::profiling_report_group_t group)
{
    percent_progress_monitor_wrapper_t monitor = progress.create(label_helper_t<kind>::label({}));
    // Declared after the monitor: destroyed first, it completes the monitor
    // on every path, exceptions included.
    progress_monitor_to_percent_progress_t<simple_progress_step_t, simple_progress_step_t::not_started,
                                           simple_progress_step_t::finished, label_helper_t<kind>>
        adapter(monitor);
    // A report that was not generated or holds nothing is an ordinary outcome: progress is
    // completed and the caller gets nullopt. This test must precede the group lookup, which
    // dereferences the report.
    if (report == nullptr || report->has_no_data()) {
        adapter.complete();
        return std::nullopt;
    }
    const analysis::report::samples_report_group_t* report_group = report->get_report_group(group);
    // Once a report has data, asking for a group it does not have is a caller's error and not an
    // empty result.
    VANTOR_ASSERT_MSG(report_group != nullptr, "report_group != nullptr");
    std::optional<samples_data_t> result =
        report_group->load_sample_data(executor, adapter, cancellation, filter, grouping, options);
    adapter.complete();
    return result;
}

} // namespace

// Takes ownership of both parts, and neither may be null: the loaders dereference the report set
// without testing it.
report_object_t::report_object_t(std::unique_ptr<analysis::db_generation_result_t> db_gen_result,
                                 std::unique_ptr<analysis::report_set_t> report_set)
    : db_gen_result_(std::move(db_gen_result)), report_set_(std::move(report_set))
{
    VANTOR_ASSERT_MSG(this->db_gen_result_ != nullptr, "this->db_gen_result != nullptr");
    VANTOR_ASSERT_MSG(this->report_set_ != nullptr, "this->report_set != nullptr");
}

report_object_t::~report_object_t()
{
    // The reports refer to the generation result, so they must go first. The explicit resets keep
    // that order whatever the order in which the members are declared.
    report_set_.reset();
    db_gen_result_.reset();
}

std::optional<samples_data_t> report_object_t::load_backtrace_samples(
    executor_interface_t& executor, cancellation_predicate_t& cancellation,
    percent_progress_monitor_factory_t& progress, const analysis::report::time_and_thread_filter_t& filter,
    const analysis::report::load_options_t& options, const analysis::report::grouping_set_t& grouping,
    analysis::profile::profiling_report_group_t group) const
{
    // The template argument chooses just the progress label, while the report comes from the first
    // argument, so the two have to be kept in step.
    return load_samples<0>(report_set_->samples_report.get(), executor, cancellation, progress, filter, options,
                           grouping, group);
}

std::optional<samples_data_t> report_object_t::load_spe_samples(
    executor_interface_t& executor, cancellation_predicate_t& cancellation,
    percent_progress_monitor_factory_t& progress, const analysis::report::time_and_thread_filter_t& filter,
    const analysis::report::load_options_t& options, const analysis::report::grouping_set_t& grouping,
    analysis::profile::profiling_report_group_t group) const
{
    return load_samples<1>(report_set_->spe_report.get(), executor, cancellation, progress, filter, options, grouping,
                           group);
}

} // namespace vantor::captures
