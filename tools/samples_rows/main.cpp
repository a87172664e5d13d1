// samples_rows: the per-function rows of a capture's samples report, as a
// reviewer compares them with `perf report --sort sym -n`.
//
//   samples_rows <capture directory> [--workers N] [--regenerate-reports]
//                [--regenerate-database]
//
// Opens the capture as the C interface does (the database and the samples
// report are generated, or reused while current), loads the periodic-samples
// group over every thread and the whole time window, without inlined frames
// and keeping kernel leaf frames, and prints one line per leaf function, most
// samples first:
//
//   <samples> TAB <percent of the group's total> TAB <image> TAB <function>
//
// then "total" TAB <the group's total>. A leaf without a symbol definition is
// printed as "[unknown <uid>]", one without a name (code of an image the
// capture does not hold) as "[unknown]". Exits 1 when the capture gives no report or
// no periodic samples, 2 on a usage error.

#include <boost/locale/generator.hpp>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <locale>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/analysis_options.hpp"
#include "analysis/images/image_collector.hpp"
#include "analysis/images/jitdump_collector.hpp"
#include "analysis/report/backtrace_report_contents.hpp"
#include "analysis/report/profile_metadata.hpp"
#include "analysis/report/samples_report_base.hpp"
#include "captures/generate_report.hpp"
#include "core/executors/cancellation_predicate.hpp"
#include "core/executors/percent_progress_monitor.hpp"
#include "core/executors/simple_thread_executor.hpp"
#include "db/db_feature_flags.hpp"
#include "elfdwarf/targets.hpp"

namespace {

using namespace vantor;

constexpr analysis::profile::profiling_report_group_t periodic_samples{2};
constexpr std::string_view count_column = "Periodic Samples";

struct quiet_steps_t final : progress_monitor_t<simple_progress_step_t> {
    void set_step(simple_progress_step_t, std::uint64_t, std::uint64_t) override {}
    void set_step_progress(std::uint64_t, std::uint64_t) override {}
    void complete() override {}
    void warning(std::string_view) override {}
};

struct row_t {
    std::int64_t samples = 0;
    std::int64_t total = 0;
    std::string image;
    std::string function;
};

int usage()
{
    std::fputs("usage: samples_rows <capture directory> [--workers N] [--regenerate-reports] "
               "[--regenerate-database]\n",
               stderr);
    return 2;
}

int print_rows(const std::filesystem::path& capture, std::uint64_t workers, const analysis::analysis_options_t& options)
{
    elfdwarf::initialize_targets();
    std::locale::global(boost::locale::generator()(""));

    quiet_progress_monitor_factory_t factory;
    simple_thread_executor_t executor(factory, workers);
    cancellation_predicate_t cancellation;
    const auto images = analysis::images::make_search_path_image_locator({});
    const auto jitdumps = analysis::images::make_jitdump_collector({});
    const db::dbgen_feature_flags_t features{false, true, false, true, true};
    const auto report =
        captures::generate_report(capture, options, cancellation, executor, images.get(), jitdumps.get(), features);
    if (!report || report->reports().samples_report == nullptr) {
        std::fputs("samples_rows: the capture gave no samples report\n", stderr);
        return 1;
    }
    const analysis::report::samples_report_base_t& samples = *report->reports().samples_report;
    const analysis::report::samples_report_group_t* group = samples.get_report_group(periodic_samples);
    if (group == nullptr) {
        std::fputs("samples_rows: the report has no periodic samples\n", stderr);
        return 1;
    }
    std::optional<std::size_t> column;
    for (std::size_t i = 0; i < group->get_num_columns() && !column; ++i) {
        if (group->get_column_info(i).name == count_column) {
            column = i;
        }
    }
    if (!column) {
        std::fputs("samples_rows: the periodic group has no \"Periodic Samples\" column\n", stderr);
        return 1;
    }

    analysis::report::time_and_thread_filter_t filter;
    for (const auto& [upid, process] : report->generation_result().db_metadata_model.applications().processes()) {
        for (const auto& [utid, thread] : process.threads) {
            filter.threads.insert(utid);
        }
    }
    quiet_steps_t progress;
    const auto data = group->load_sample_data(executor, progress, cancellation, filter, {}, {});
    if (!data) {
        std::fputs("samples_rows: the load failed\n", stderr);
        return 1;
    }

    const auto& symbols = samples.get_symbol_source().symbol_definitions();
    std::vector<row_t> rows;
    std::int64_t total = 0;
    for (const auto& [uid, values] : data->columns.rows) {
        const analysis::report::cell_value_t cell = group->get_cell_value(*column, data->columns.totals, values);
        if (cell.is_empty()) {
            continue;
        }
        // The plain group's cells are the raw values, its columns the raw
        // columns, whose group totals the load returns.
        const std::int64_t group_total = data->columns.totals.at(*column).value;
        total = group_total;
        row_t row{cell.integer(), group_total, {}, {}};
        if (const auto* definition = analysis::report::find_symbol_definition(symbols, uid)) {
            row.image = definition->image_name;
            row.function = definition->symbol_name.empty() ? "[unknown]" : definition->symbol_name;
        } else {
            row.function = "[unknown " + std::to_string(static_cast<std::uint64_t>(uid)) + "]";
        }
        rows.push_back(std::move(row));
    }
    std::sort(rows.begin(), rows.end(), [](const row_t& a, const row_t& b) {
        return a.samples != b.samples ? a.samples > b.samples : a.function < b.function;
    });
    for (const row_t& row : rows) {
        const double percent =
            row.total > 0 ? 100.0 * static_cast<double>(row.samples) / static_cast<double>(row.total) : 0.0;
        std::printf("%" PRId64 "\t%.2f\t%s\t%s\n", row.samples, percent, row.image.c_str(), row.function.c_str());
    }
    std::printf("total\t%" PRId64 "\n", total);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string_view> arguments(argv + 1, argv + argc);
    if (arguments.empty()) {
        return usage();
    }
    const std::filesystem::path capture(arguments[0]);
    std::uint64_t workers = 4;
    // The capture's images directory holds the profiled binaries.
    analysis::analysis_options_t options{};
    options.samples_report = true;
    options.take_images_directory = true;
    options.read_debug_information = true;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        if (arguments[i] == "--regenerate-reports") {
            options.regenerate_reports = true;
        } else if (arguments[i] == "--regenerate-database") {
            options.regenerate_database = true;
        } else if (arguments[i] == "--workers" && i + 1 < arguments.size()) {
            workers = std::strtoull(std::string(arguments[++i]).c_str(), nullptr, 10);
            if (workers == 0) {
                return usage();
            }
        } else {
            return usage();
        }
    }
    try {
        return print_rows(capture, workers, options);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "samples_rows: %s\n", failure.what());
        return 1;
    }
}
