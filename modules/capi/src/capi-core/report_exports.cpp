/*
 * Opens a capture as a report and answers queries about it: which report groups it has and where a
 * source file lies. Opening runs the generators and moves the finished report to the heap, where
 * the caller owns it until zq_report_close. Queries on a group first choose between the samples
 * and the SPE report with report_for_group, which the sample and symbol exports use too.
 * Filesystem errors get their status in open_report, while other exceptions pass on to run_export.
 */
#include "capi-core/report_exports.hpp"

#include <boost/filesystem/exception.hpp>
#include <filesystem>
#include <memory>
#include <set>
#include <system_error>

#include "analysis/images/function_record_map.hpp"
#include "analysis/images/image_collector.hpp"
#include "analysis/images/image_map.hpp"
#include "analysis/images/jitdump_collector.hpp"
#include "analysis/report/samples_report_base.hpp"
#include "capi-core/export_guard.hpp"
#include "capi-core/handles.hpp"
#include "capi-impl/analysis_options_bits.hpp"
#include "capi-impl/mirrored_cancellation.hpp"
#include "core/executors/simple_thread_executor.hpp"
#include "db/db_feature_flags.hpp"

namespace vantor::capi {
namespace {

// Every database an open maps must hold CAM, backtrace and SPE data (the
// generators write them with these features, whether the capture has such
// data or not).
const db::dbgen_feature_flags_t required_features{false, true, false, true, true};

// Comparing with std::errc matches by meaning, not by raw number: EACCES counts as permission
// denied, while a missing path (ENOENT) ends as an unspecified error.
zq_status_t status_of_filesystem_error(const std::error_code& code) noexcept
{
    return code == std::errc::permission_denied ? ZQ_STATUS_REPORT_DIRECTORY_NOT_ACCESSIBLE
                                                : ZQ_STATUS_UNSPECIFIED_ERROR;
}

} // namespace

// The result is borrowed: the report object keeps ownership. The group is not validated, so an
// unknown number also selects the samples report.
analysis::report::samples_report_base_t* report_for_group(const captures::report_object_t& report,
                                                          std::uint64_t group) noexcept
{
    const bool spe = group == ZQ_REPORT_GROUP_SPE || group == ZQ_REPORT_GROUP_SPE_PER_CLUSTER;
    return spe ? report.reports().spe_report.get() : report.reports().samples_report.get();
}

// Writes *report only as the last step before success, so on every failure the caller's pointer
// keeps its old value.
zq_status_t open_report(const char* path, std::uint32_t option_bits, cancellation_predicate_t& cancellation,
                        percent_progress_monitor_factory_t& factory, zq_report_t** report,
                        const captures::report_driver_generators_t& generators)
{
    try {
        // The path is read as UTF-8 on every platform, whatever the native encoding is.
        const std::filesystem::path capture = std::filesystem::u8path(path);
        const analysis::analysis_options_t options = impl::analysis_options_from_bits(option_bits);
        // Destroyed in reverse order on every path: the collectors, the
        // private flag's watcher, then the executor (joining its workers).
        simple_thread_executor_t executor(factory);
        // Generation runs on a private flag, so a failing task can stop the others without setting
        // the caller's predicate.
        impl::mirrored_cancellation_t call_cancellation(cancellation);
        const std::unique_ptr<analysis::images::image_collector_t> image_collector =
            analysis::images::make_search_path_image_locator({});
        const std::unique_ptr<analysis::images::jitdump_collector_t> jitdump_collector =
            analysis::images::make_jitdump_collector({});

        std::optional<captures::report_object_t> result =
            captures::generate_report(capture, options, call_cancellation.flag(), executor, image_collector.get(),
                                      jitdump_collector.get(), required_features, generators);
        // Asks the caller's predicate, not the private flag, so only the caller's own cancel gives
        // this status. It comes before the test for a result because a cancelled run may return
        // none, which would otherwise read as "no data". A report finished just as the cancel
        // arrived is dropped as well.
        if (cancellation.is_cancelled()) {
            return ZQ_STATUS_CANCELLED;
        }
        if (!result) {
            return ZQ_STATUS_NO_DATA;
        }
        *report = to_handle(new captures::report_object_t(std::move(*result)));
        return ZQ_STATUS_OK;
    } catch (const std::filesystem::filesystem_error& failure) {
        return status_of_filesystem_error(failure.code());
    } catch (const boost::filesystem::filesystem_error& failure) {
        // Boost throws its own exception type with its own error code, which
        // status_of_filesystem_error cannot take, so the same rule is written out again.
        return failure.code() == boost::system::errc::permission_denied ? ZQ_STATUS_REPORT_DIRECTORY_NOT_ACCESSIBLE
                                                                        : ZQ_STATUS_UNSPECIFIED_ERROR;
    }
}

} // namespace vantor::capi

using vantor::capi::from_handle;
using vantor::capi::run_export;

extern "C" {

// *report must be null on entry, so the caller has to initialise it; this keeps an open report
// from being overwritten and lost. zq_report_close sets it back to null, after which the variable
// can be used again.
ZQ_API zq_status_t zq_report_open(const char* path, std::uint32_t options, zq_cancellation_predicate_t* cancellation,
                                  zq_progress_monitor_factory_t* factory, zq_report_t** report)
{
    if (path == nullptr || cancellation == nullptr || factory == nullptr || report == nullptr || *report != nullptr) {
        return ZQ_STATUS_INVALID_ARGUMENT;
    }
    return run_export([&] {
        return vantor::capi::open_report(
            path, options, *from_handle(cancellation), *from_handle(factory), report,
            {vantor::captures::library_capture_generators(), vantor::analysis::library_report_generators()});
    });
}

// Samples handles keep pointers into the report and source file paths point into its strings, so
// the caller must be done with both before closing it.
ZQ_API void zq_report_close(zq_report_t** report)
{
    if (report == nullptr) {
        return;
    }
    delete from_handle(*report);
    *report = nullptr;
}

// Meant to be called twice: once to learn the count, then with an array of that size. With groups
// 1 and 3 available, capacity 0 sets *count to 2 and returns ZQ_STATUS_ARRAY_TOO_SMALL; capacity 2
// then fills in 1 and 3.
ZQ_API zq_status_t zq_available_report_groups(zq_report_t* report, std::uint64_t capacity, std::uint64_t* count,
                                              std::uint64_t* groups)
{
    if (report == nullptr || count == nullptr) {
        return ZQ_STATUS_INVALID_ARGUMENT;
    }
    return run_export([&] {
        const vantor::analysis::report_set_t& reports = from_handle(report)->reports();
        // The set merges the groups of both reports, so a group found in both is listed once and
        // the output is in ascending order.
        std::set<std::uint64_t> available;
        for (const auto* source : {reports.samples_report.get(), reports.spe_report.get()}) {
            if (source != nullptr) {
                for (const auto group : source->get_available_report_groups()) {
                    available.insert(static_cast<std::uint64_t>(group));
                }
            }
        }
        *count = available.size();
        if (available.size() > capacity) {
            return ZQ_STATUS_ARRAY_TOO_SMALL;
        }
        // Tested only once the capacity suffices, so that the first, counting call may pass a null
        // array.
        if (groups == nullptr) {
            return ZQ_STATUS_INVALID_ARGUMENT;
        }
        std::copy(available.begin(), available.end(), groups);
        return ZQ_STATUS_OK;
    });
}

// The checks run from the outside in, so the status tells which part failed: no report or data for
// the group, then an unknown image, then an unknown source file.
ZQ_API zq_status_t zq_get_source_file_path(zq_report_t* report, std::uint64_t report_group, std::uint64_t image_uid,
                                           std::uint64_t source_file_uid, const char** path)
{
    if (report == nullptr || path == nullptr) {
        return ZQ_STATUS_INVALID_ARGUMENT;
    }
    // Uid 0 is answered as an unknown file before any report is looked at.
    if (source_file_uid == 0) {
        return ZQ_STATUS_UNKNOWN_SOURCE_FILE;
    }
    return run_export([&] {
        const vantor::analysis::report::samples_report_base_t* source =
            vantor::capi::report_for_group(*from_handle(report), report_group);
        if (source == nullptr || source->has_no_data()) {
            return ZQ_STATUS_NO_DATA;
        }
        // Lookups of the report's image map fill its caches; the report is
        // used by one thread at a time.
        auto& image_map = const_cast<vantor::analysis::images::image_map_t&>(source->get_image_map());
        const vantor::analysis::images::function_record_map_t* images =
            image_map.find_function_record_map(static_cast<vantor::analysis::images::image_instance_uid_t>(image_uid));
        if (images == nullptr) {
            return ZQ_STATUS_UNKNOWN_IMAGE;
        }
        // The caller's uid may name no file of the image: looked up, not
        // asserted as the map's own lookup does for the uids it hands out.
        const auto& files = images->source_files();
        const auto file = files.find(static_cast<vantor::analysis::images::source_file_uid_t>(source_file_uid));
        if (file == files.end()) {
            return ZQ_STATUS_UNKNOWN_SOURCE_FILE;
        }
        *path = file->second.path.c_str();
        // The path is the record's own string: the caller must not free it, nor use it after
        // closing the report.
        return ZQ_STATUS_OK;
    });
}

} // extern "C"
