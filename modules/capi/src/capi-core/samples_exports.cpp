/*
 * Loads the samples of one report group and serves them to C callers as rows per source line.
 * Control runs down a chain: zq_load_samples makes a samples handle, a table is made from that,
 * and an iterator walks the table's rows for one image and source file. A samples handle borrows
 * from its report, so the report must stay open; destroying in reverse order of creation keeps
 * whatever an object was made from alive. Each object has its own destroy function and belongs to
 * the caller.
 */
#include <memory>
#include <optional>

#include "analysis/report/samples_report_base.hpp"
#include "capi-core/export_guard.hpp"
#include "capi-core/handles.hpp"
#include "capi-core/report_exports.hpp"
#include "capi-impl/mirrored_cancellation.hpp"
#include "capi-impl/sample_filter.hpp"
#include "capi-impl/samples_handle.hpp"
#include "capi-impl/source_line_table.hpp"
#include "core/executors/simple_thread_executor.hpp"

namespace {

using vantor::capi::run_export;
using vantor::capi::impl::samples_handle_t;
using vantor::capi::impl::source_line_sample_table_iterator_t;
using vantor::capi::impl::source_line_sample_table_t;

// These overloads serve the handle types used only here. Unqualified calls find just these, so
// report, factory and predicate handles need the full name vantor::capi::from_handle.
samples_handle_t* from_handle(zq_samples_t* samples) noexcept
{
    return reinterpret_cast<samples_handle_t*>(samples);
}

source_line_sample_table_t* from_handle(zq_src_line_sample_table_t* table) noexcept
{
    return reinterpret_cast<source_line_sample_table_t*>(table);
}

source_line_sample_table_iterator_t* from_handle(zq_src_line_sample_table_iterator_t* iterator) noexcept
{
    return reinterpret_cast<source_line_sample_table_iterator_t*>(iterator);
}

// Must agree with the choice made in report_for_group: this one picks the loader and that one the
// report, and if they differed, loaded samples would be paired with the wrong report.
bool is_spe_group(std::uint64_t group) noexcept
{
    return group == ZQ_REPORT_GROUP_SPE || group == ZQ_REPORT_GROUP_SPE_PER_CLUSTER;
}

} // namespace

extern "C" {

// *samples is written only on success, and its old value is not looked at, so the caller must
// close an earlier handle before reusing the variable.
ZQ_API zq_status_t zq_load_samples(zq_report_t* report, zq_cancellation_predicate_t* cancellation,
                                   zq_progress_monitor_factory_t* factory, std::int64_t window_start,
                                   std::int64_t window_end, zq_load_options_t load_options,
                                   std::uint32_t grouping_flags, std::uint64_t report_group, zq_samples_t** samples)
{
    if (report == nullptr || cancellation == nullptr || factory == nullptr || samples == nullptr) {
        return ZQ_STATUS_INVALID_ARGUMENT;
    }
    return run_export([&] {
        const vantor::captures::report_object_t& object = *vantor::capi::from_handle(report);
        vantor::percent_progress_monitor_factory_t& progress = *vantor::capi::from_handle(factory);
        vantor::simple_thread_executor_t executor(progress);
        // As for zq_report_open: a failing load task stops its siblings
        // without setting the caller's handle.
        vantor::capi::impl::mirrored_cancellation_t call_cancellation(*vantor::capi::from_handle(cancellation));
        // The application mode and the list of applications come from the capture's own metadata;
        // the caller supplies only the time window, the load options and the grouping flags.
        const vantor::analysis::db::read::db_metadata_model_t& model = object.generation_result().db_metadata_model;
        const vantor::analysis::report::grouping_set_t grouping = vantor::capi::impl::make_grouping_set(grouping_flags);
        const vantor::analysis::report::load_options_t options =
            vantor::capi::impl::make_load_options(load_options, model.state().application_mode);
        const vantor::analysis::report::time_and_thread_filter_t filter =
            vantor::capi::impl::make_sample_filter(model.applications(), window_start, window_end);
        // Cast without a range check; a group that the report does not hold is caught by the null
        // test after the load.
        const auto group = static_cast<vantor::analysis::profile::profiling_report_group_t>(report_group);
        vantor::cancellation_predicate_t& cancel = call_cancellation.flag();

        std::optional<vantor::analysis::report::samples_data_t> data =
            is_spe_group(report_group)
                ? object.load_spe_samples(executor, cancel, progress, filter, options, grouping, group)
                : object.load_backtrace_samples(executor, cancel, progress, filter, options, grouping, group);
        if (!data) {
            return ZQ_STATUS_NO_DATA;
        }
        // The loaded data is not enough on its own: the handle also needs the report's image map
        // and group object. Both are borrowed, while the data is moved in and owned by the handle.
        const vantor::analysis::report::samples_report_base_t* source =
            vantor::capi::report_for_group(object, report_group);
        // Null covers two cases, a report that is absent and a report without this group, and both
        // end as "no data".
        const vantor::analysis::report::samples_report_group_t* report_group_object =
            source == nullptr ? nullptr : source->get_report_group(group);
        if (report_group_object == nullptr) {
            return ZQ_STATUS_NO_DATA;
        }
        *samples = reinterpret_cast<zq_samples_t*>(
            new samples_handle_t{&source->get_image_map(), report_group_object, std::move(*data)});
        return ZQ_STATUS_OK;
    });
}

// Frees the loaded data only; the report it came from stays open.
ZQ_API void zq_samples_close(zq_samples_t** samples)
{
    if (samples == nullptr) {
        return;
    }
    delete from_handle(*samples);
    *samples = nullptr;
}

ZQ_API zq_status_t zq_src_line_sample_table_create(zq_samples_t* samples, zq_src_line_sample_table_t** table)
{
    if (samples == nullptr || table == nullptr) {
        return ZQ_STATUS_INVALID_ARGUMENT;
    }
    return run_export([&] {
        *table = reinterpret_cast<zq_src_line_sample_table_t*>(new source_line_sample_table_t(*from_handle(samples)));
        return ZQ_STATUS_OK;
    });
}

ZQ_API void zq_src_line_sample_table_destroy(zq_src_line_sample_table_t** table)
{
    if (table == nullptr) {
        return;
    }
    delete from_handle(*table);
    *table = nullptr;
}

// The array is a separate allocation that the caller gives back through
// zq_src_line_sample_table_columns_destroy. Destroying the table does not free it.
ZQ_API zq_status_t zq_src_line_sample_table_columns_create(zq_src_line_sample_table_t* table, std::uint64_t* count,
                                                           zq_column_descriptor_t** columns)
{
    if (table == nullptr || count == nullptr || columns == nullptr) {
        return ZQ_STATUS_INVALID_ARGUMENT;
    }
    return run_export([&] {
        const std::vector<zq_column_descriptor_t> descriptors =
            vantor::capi::impl::describe_columns(*from_handle(table));
        // An empty table still gets an array of its own.
        auto array = std::make_unique<zq_column_descriptor_t[]>(descriptors.empty() ? 1 : descriptors.size());
        // The unique_ptr holds the array until the outputs are written, so an exception before
        // that frees it. Without columns the caller gets count 0 and a one-element array that
        // still has to be destroyed.
        std::copy(descriptors.begin(), descriptors.end(), array.get());
        *count = descriptors.size();
        *columns = array.release();
        return ZQ_STATUS_OK;
    });
}

// The array was made with new[], so it must come back here and not go to free().
ZQ_API void zq_src_line_sample_table_columns_destroy(zq_column_descriptor_t** columns)
{
    if (columns == nullptr) {
        return;
    }
    delete[] * columns;
    *columns = nullptr;
}

ZQ_API zq_status_t zq_src_line_sample_table_iterator_create_with_image_and_src(
    zq_src_line_sample_table_t* table, std::uint64_t image_uid, std::uint64_t source_file_uid,
    zq_src_line_sample_table_iterator_t** iterator)
{
    // Uid 0 counts as an invalid argument here, whereas zq_get_source_file_path answers a zero
    // file uid with "unknown source file".
    if (table == nullptr || iterator == nullptr || image_uid == 0 || source_file_uid == 0) {
        return ZQ_STATUS_INVALID_ARGUMENT;
    }
    return run_export([&] {
        // Caught inside the guarded lambda so that the two uid errors get statuses of their own;
        // any other exception goes on to run_export.
        try {
            const source_line_sample_table_t& source = *from_handle(table);
            *iterator = reinterpret_cast<zq_src_line_sample_table_iterator_t*>(new source_line_sample_table_iterator_t(
                source, vantor::capi::impl::compute_source_line_rows(source, image_uid, source_file_uid)));
            return ZQ_STATUS_OK;
        } catch (const vantor::capi::impl::unknown_image_uid_exception_t&) {
            return ZQ_STATUS_UNKNOWN_IMAGE;
        } catch (const vantor::capi::impl::unknown_source_file_uid_exception_t&) {
            return ZQ_STATUS_UNKNOWN_SOURCE_FILE;
        }
    });
}

// Leaves *iterator as it is: the caller must not use that value again.
ZQ_API void zq_src_line_sample_table_iterator_destroy(zq_src_line_sample_table_iterator_t** iterator)
{
    if (iterator == nullptr) {
        return;
    }
    delete from_handle(*iterator);
}

ZQ_API bool zq_src_line_sample_table_iterator_at_end(zq_src_line_sample_table_iterator_t* iterator)
{
    // Null counts as already at the end, and the next function returns false for it, so a loop
    // over a null iterator stops at once.
    return iterator == nullptr || from_handle(iterator)->at_end();
}

ZQ_API bool zq_src_line_sample_table_iterator_next(zq_src_line_sample_table_iterator_t* iterator)
{
    return iterator != nullptr && from_handle(iterator)->next();
}

ZQ_API const zq_src_line_sample_t*
zq_src_line_sample_table_iterator_get_item(zq_src_line_sample_table_iterator_t* iterator)
{
    if (iterator == nullptr) {
        return nullptr;
    }
    // A cell that cannot be computed (out of memory) gives the C caller NULL.
    try {
        // Returns a pointer and not a status, so it cannot go through run_export and needs its own
        // catch to keep exceptions out of the C caller.
        return from_handle(iterator)->get_item();
    } catch (...) {
        return nullptr;
    }
}

} // extern "C"
