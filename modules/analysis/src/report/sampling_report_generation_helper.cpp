#include "analysis/report/sampling_report_generation_helper.hpp"

#include <boost/filesystem/operations.hpp>

#include "analysis/analysis_options.hpp"
#include "analysis/db/write/metadata/db_warnings_metadata_writer.hpp"
#include "analysis/db/read/db_metadata_model.hpp"
#include "analysis/db/read/metadata/db_warnings_metadata_reader.hpp"
#include "analysis/db_generation_result.hpp"
#include "analysis/images/image_map.hpp"
#include "analysis/images/image_map_symbol_source.hpp"
#include "analysis/report/raw_profile_metadata.hpp"
#include "jitdump/jitdump_metadata_check.hpp"
#include "analysis/images/detail/jitdump_metadata_writer.hpp"
#include "analysis/images/image_hash.hpp"
#include "core/assertion_failure.hpp"
#include "core/codec_error.hpp"
#include "core/logging/logging.hpp"
#include "core/extended_length_path.hpp"
#include "core/mapped_file.hpp"
#include "db/db_feature_flags.hpp"
#include "db/read/db_damage.hpp"
#include "db/read/db_metadata_file.hpp"
#include "db/read/db_page_file.hpp"

namespace vantor::analysis::report::detail {
namespace {

boost::filesystem::path boost_path(const std::filesystem::path& path)
{
    return boost::filesystem::path(path.native());
}

bool is_non_empty_file(const std::filesystem::path& path)
{
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) {
        return false;
    }
    const auto size = std::filesystem::file_size(path, error);
    return !error && size != 0;
}

} // namespace

report_files_t report_files(const db_generation_result_t& result, report_sub_item_t item)
{
    const auto directory = report_sub_item_directory(result.capture_directory.root, item);
    return {directory, get_report_index_db_path(result.capture_directory.root, item),
            get_report_data_db_path(result.capture_directory.root, item), directory / "warnings.xml",
            get_jitdump_metadata_path(result, item)};
}

bool regeneration_forced(const analysis_options_t& options, const db_generation_result_t& result)
{
    return options.regenerate_database || options.regenerate_reports || result.regenerate_reports;
}

namespace {

std::unique_ptr<report_db_reader_t> open_report_database(const report_files_t& files, bool generated_in_this_run)
{
    std::error_code error;
    if (!std::filesystem::is_directory(files.directory, error) || !is_non_empty_file(files.index_db) ||
        !is_non_empty_file(files.data_db)) {
        return nullptr;
    }
    // An earlier run's damaged marker or database only means the report is
    // generated anew. The report this run has just written is loaded as it
    // stands: its damage is the failure of its parse or load, never a report
    // without data.
    if (!generated_in_this_run && !db::read::is_complete_warnings_metadata(files.directory)) {
        return nullptr;
    }
    const mapped_file_t index(to_extended_length_path(files.index_db));
    mapped_file_t data(to_extended_length_path(files.data_db));
    if (!index.is_open() || !data.is_open()) {
        return nullptr;
    }
    index.prefetch();
    using ::vantor::db::read::db_damage_t;
    if (!generated_in_this_run && ::vantor::db::read::find_db_damage(::vantor::db::no_features_policy(), index.span(),
                                                                     data.span().size()) != db_damage_t::none) {
        return nullptr;
    }
    auto contents = ::vantor::db::read::parse_db_metadata_file(::vantor::db::no_features_policy(), index.span());
    // The report just generated lost blocks behind its writer: its load fails
    // as reading such a block fails, rather than giving a report without
    // data.
    VANTOR_ASSERT_MSG(!generated_in_this_run ||
                          ::vantor::db::read::find_db_damage(::vantor::db::no_features_policy(), index.span(),
                                                             data.span().size()) != db_damage_t::named_range,
                      "(offset + length) <= file_mapping.size()");
    return ::vantor::db::read::open_db_root<::vantor::db::report_root_type_key_t>(
        ::vantor::db::read::open_db_page_file(std::move(data)), std::move(contents));
}

} // namespace

std::unique_ptr<report_db_reader_t> open_complete_report_database(const report_files_t& files)
{
    return open_report_database(files, false);
}

std::unique_ptr<report_db_reader_t> open_generated_report_database(const report_files_t& files)
{
    return open_report_database(files, true);
}

bool is_report_damage(const assertion_failure_t& failure)
{
    const std::string_view text = failure.what();
    return text == "failed to unpack value; chunk too short" || text == "failed to unpack value; invalid encoding" ||
           text == "offset < file_mapping.size()" || text == "(offset + length) <= file_mapping.size()" ||
           text.starts_with("corrupted db metadata");
}

void note_damaged_report(const report_files_t& files, const std::exception& error)
{
    VANTOR_LOG(info) << "The report in " << files.directory.string() << " is damaged (" << error.what()
                     << "); it is generated anew";
}

void prepare_report_directory(const report_files_t& files, const report_file_operations_t& operations)
{
    const auto directory = boost_path(files.directory);
    boost::system::error_code error;
    if (boost::filesystem::symlink_status(directory, error).type() != boost::filesystem::file_not_found) {
        filesystem::safe_remove_all(directory, operations.remove_tree, operations.pause);
    }
    const bool created =
        boost::filesystem::create_directories(directory, error) || boost::filesystem::is_directory(directory, error);
    // A tree that could not be removed keeps its old completion marker: a
    // later open would take the half-written database for a complete one.
    VANTOR_ASSERT_MSG(created && !std::filesystem::exists(files.warnings, error),
                      "boost::filesystem::create_directories(report_dir_path) || "
                      "boost::filesystem::is_directory(report_dir_path)");
}

void remove_jitdump_metadata(const report_files_t& files, const report_file_operations_t& operations)
{
    const auto path = boost_path(files.jitdump_metadata);
    boost::system::error_code error;
    VANTOR_ASSERT_MSG(!boost::filesystem::exists(path, error) ||
                          filesystem::safe_remove_all(path, operations.remove_tree, operations.pause),
                      "!boost::filesystem::exists(jitdump_metadata_path) || safe_remove_all(jitdump_metadata_path)");
}

images::image_metadata_header_t jitted_code_header(const db_generation_result_t& result)
{
    images::image_metadata_header_t header;
    header.image_hash = images::compute_image_hash(result.jitdump_files);
    return header;
}

void write_jitted_code_metadata(const db_generation_result_t& result, const report_files_t& files,
                                const profile::jitted_symbol_resolver_t& resolver)
{
    if (result.jitdump_files.empty()) {
        return;
    }
    images::write_jitdump_metadata(files.jitdump_metadata, result.capture_directory.jitdumps_directory(),
                                   resolver.symbols_in_uid_order(), resolver.inline_names(),
                                   jitted_code_header(result));
}

void write_warnings(const report_files_t& files, const warning_tracker_t& warnings)
{
    db::write::warnings_metadata_writer_t writer;
    writer.add_warnings(warnings);
    // The completion marker appears whole or not at all.
    writer.save_replacing(files.directory);
}

report_node_contents_t load_report_node_contents(const db_generation_result_t& result,
                                                 const std::shared_ptr<const images::const_image_map_t>& image_map,
                                                 const report_db_reader_t& report_root,
                                                 ::vantor::db::report_root_type_key_t node_key, report_sub_item_t item,
                                                 const cancellation_predicate_t& cancellation)
{
    report_node_contents_t contents;
    if (!jitdump::is_valid_jitdump_metadata(result, result.jitdump_files, item)) {
        return contents;
    }
    if (!report_root.has_child(node_key)) {
        contents.state = report_node_contents_t::state_t::without_data;
        return contents;
    }
    report_node_t node(report_root, report_root.child_directory_id(node_key), ::vantor::db::db_node_kind_t::directory);
    auto raw = raw_profile_metadata_t::read(result.db_metadata_model.counters(), cancellation, *report_root.page_file(),
                                            report_root.find_keyed_records(node.id()));
    if (!raw) {
        return contents;
    }
    const auto files = report_files(result, item);
    warning_tracker_t warnings(db::read::read_warnings_metadata(files.directory));
    auto state = images::make_image_map_mutable_state();
    images::image_map_t::add_metadata_images(contents.image_map, warnings, image_map, state, raw->images,
                                             {files.jitdump_metadata, std::string(images::jitted_code_image_name), {}},
                                             cancellation);
    if (contents.image_map == nullptr) {
        return contents;
    }
    const images::image_map_symbol_source_t image_source(*image_map, *state);
    contents.profile_metadata = raw->make_profile_metadata(image_source);
    contents.warnings = warnings.take_all();
    contents.node.emplace(std::move(node));
    contents.state = report_node_contents_t::state_t::loaded;
    return contents;
}

} // namespace vantor::analysis::report::detail
