/*
 * Drives a capture from path to finished reports: it checks the directory, generates or reuses the
 * database, maps that database, builds the report set and wraps both results in one object. Each
 * stage needs the one before it, and a null product from either generation stage ends the run with
 * an empty optional. The shorter overload fills in the library's generators.
 */
#include "captures/generate_report.hpp"

#include <system_error>
#include <utility>

#include "core/assertion_failure.hpp"
#include "core/mapped_file.hpp"
#include "db/read/db_metadata_file.hpp"
#include "db/read/db_page_file.hpp"

namespace vantor::captures {

std::optional<report_object_t> generate_report(std::filesystem::path path, const analysis::analysis_options_t& options,
                                               cancellation_predicate_t& cancellation, executor_interface_t& executor,
                                               const analysis::images::image_collector_t* image_collector,
                                               const analysis::images::jitdump_collector_t* jitdump_collector,
                                               const db::db_feature_flags_t& feature_flags,
                                               const report_driver_generators_t& generators)
{
    // A missing path is simply not a directory; any other failure to look
    // (a directory on the way that may not be searched) throws.
    std::error_code status_error;
    const std::filesystem::file_status status = std::filesystem::status(path, status_error);
    // For a missing path, status() sets the error code as well but reports not_found, so the
    // second test keeps that case out of the throw and lets it end as nullopt below.
    if (status_error && status.type() != std::filesystem::file_type::not_found) {
        throw std::filesystem::filesystem_error("cannot query the capture directory", path, status_error);
    }
    if (status.type() != std::filesystem::file_type::directory) {
        return std::nullopt;
    }

    // Making the path absolute first ties a relative one to the current directory now, so a later
    // change of directory does not move the capture.
    const analysis::capture_directory_t capture{std::filesystem::weakly_canonical(std::filesystem::absolute(path))};
    auto [result, outcome] = generate_db_for_capture(capture, options, cancellation, executor, image_collector,
                                                     jitdump_collector, feature_flags, generators.captures);
    if (result == nullptr) {
        return std::nullopt;
    }

    std::unique_ptr<analysis::report_set_t> report_set;
    {
        // The database is mapped only while the reports are generated: the
        // reports read their own databases afterwards.
        const mapped_file_t index(capture.index_db_path());
        index.prefetch();
        // The index mapping is declared before the database and so is destroyed after it: the
        // bytes parsed here stay mapped for as long as the database exists.
        const analysis::capture_db_read_root_t database(
            db::read::open_db_page_file(mapped_file_t(capture.data_db_path())),
            db::read::parse_db_metadata_file(feature_flags, index.span()));
        report_set = analysis::generate_reports(options, *result, database, cancellation, executor, generators.reports);
    }
    if (report_set == nullptr) {
        return std::nullopt;
    }
    // Ownership of both parts moves into the object, whose constructor asserts that neither is
    // null; the two checks above ensure that.
    return report_object_t(std::move(result), std::move(report_set));
}

std::optional<report_object_t> generate_report(std::filesystem::path path, const analysis::analysis_options_t& options,
                                               cancellation_predicate_t& cancellation, executor_interface_t& executor,
                                               const analysis::images::image_collector_t* image_collector,
                                               const analysis::images::jitdump_collector_t* jitdump_collector,
                                               const db::db_feature_flags_t& feature_flags)
{
    return generate_report(std::move(path), options, cancellation, executor, image_collector, jitdump_collector,
                           feature_flags, {library_capture_generators(), analysis::library_report_generators()});
}

} // namespace vantor::captures
