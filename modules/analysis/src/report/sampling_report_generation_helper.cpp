/*
 * Manages a report's files on disk and loads its contents. A report is opened either as the
 * leftover of an earlier run, where damage only means that it cannot be reused, or as the product
 * of this run, where damage is a failure. New reports are written into a staging directory beside
 * their place by way of staged_report_t, whose install swaps them in by renaming, so a
 * half-written report never stands in the place. The warnings file doubles as the completion
 * marker. load_report_node_contents then turns an open database into a node with its symbols,
 * images and warnings.
 */
#include "analysis/report/sampling_report_generation_helper.hpp"

#include <boost/filesystem/path.hpp>

#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <vector>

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

// Both libraries use the platform's own character type here, so the path passes over without a
// change of encoding.
boost::filesystem::path boost_path(const std::filesystem::path& path)
{
    return boost::filesystem::path(path.native());
}

// The error code overloads turn a missing or unreadable file into false instead of an exception.
bool is_non_empty_file(const std::filesystem::path& path)
{
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) {
        return false;
    }
    const auto size = std::filesystem::file_size(path, error);
    // On failure file_size returns the largest value, not zero, so the error has to be tested as
    // well.
    return !error && size != 0;
}

} // namespace

report_files_t report_files_in(const std::filesystem::path& directory)
{
    // Only composes paths; nothing is created or tested on disk, so it serves for staging
    // directories as well as for finished reports.
    return {directory, directory / "index.db", directory / "data.db", directory / "warnings.xml",
            directory / "jitdump"};
}

report_files_t report_files(const db_generation_result_t& result, report_sub_item_t item)
{
    return report_files_in(report_sub_item_directory(result.capture_directory.root, item));
}

bool regeneration_forced(const analysis_options_t& options, const db_generation_result_t& result)
{
    // Any one of the three flags is enough. retire_stale_report is narrower and looks only at the
    // flag in the result.
    return options.regenerate_database || options.regenerate_reports || result.regenerate_reports;
}

namespace {

// A null result means that there is no report to use. Missing or empty files give null in both
// modes; the flag decides only what happens to files that are there but damaged.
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
    // The data mapping is not const because it is moved into the page file behind the returned
    // reader. The index mapping is needed only for checking and parsing and closes on return.
    const mapped_file_t index(to_extended_length_path(files.index_db));
    mapped_file_t data(to_extended_length_path(files.data_db));
    if (!index.is_open() || !data.is_open()) {
        return nullptr;
    }
    index.prefetch();
    using ::vantor::db::read::db_damage_t;
    // An older report is checked against the size of its data file before it is parsed, so its
    // damage ends in null here and not in an exception from the parser.
    if (!generated_in_this_run && ::vantor::db::read::find_db_damage(::vantor::db::no_features_policy(), index.span(),
                                                                     data.span().size()) != db_damage_t::none) {
        return nullptr;
    }
    // For this run's report the parse comes before the range check below, so a damaged index fails
    // with the parser's own error.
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

// Damage is recognised by the failure's exact text, apart from the last case, which is a prefix.
// One of these texts is asserted in open_report_database, so rewording it there without changing
// it here would make damage look like any other failure.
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

namespace {

// Names beside a report's place that only its stagings use: the kind's name
// after a dot, a dash and six random characters.
std::string staging_prefix(const report_files_t& place)
{
    return "." + place.directory.filename().string() + "-";
}

// A new, empty directory of a staging's name; nullopt with the error when it
// cannot be made. It is made as every other directory of the capture is,
// with the process's file mode mask, since it becomes the report's own
// directory: other users who may read the capture read its reports.
std::optional<std::filesystem::path> make_staging_name(const report_files_t& place, std::error_code& error)
{
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    constexpr int attempts = 16;
    // The staging directory is a sibling of the report's place, so that it can later be moved
    // there by a plain rename.
    const std::filesystem::path parent = place.directory.parent_path();
    // A failure here needs no test of its own: without the parent, create_directory below fails
    // and reports its own error.
    std::filesystem::create_directories(parent, error);
    std::random_device random;
    // The distribution includes its upper bound, and sizeof counts the closing zero: 62 characters
    // make sizeof 63, so the last index is 61.
    std::uniform_int_distribution<std::size_t> letter(0, sizeof letters - 2);
    for (int attempt = 0; attempt < attempts; ++attempt) {
        std::string name = staging_prefix(place);
        for (int i = 0; i < 6; ++i) {
            name += letters[letter(random)];
        }
        const std::filesystem::path path = parent / name;
        // False without an error means that the name is already taken by a directory, and another
        // is tried. A real error ends the loop at once, as a new name would not help.
        if (std::filesystem::create_directory(path, error)) {
            return path;
        }
        if (error) {
            return std::nullopt;
        }
    }
    // After a run of taken names the error is still clear, so one is set for callers that report
    // it.
    error = std::make_error_code(std::errc::file_exists);
    return std::nullopt;
}

// May be called from a destructor and while another error is being reported, so no exception gets
// out.
void remove_quietly(const std::filesystem::path& path, const report_file_operations_t& operations) noexcept
{
    try {
        filesystem::safe_remove_all(boost_path(path), operations.remove_tree, operations.pause);
    } catch (...) {
        // What stays is removed with the next staging's leftovers.
    }
}

// Moves whatever lies at the place (a report, a file in the way) into a new
// holder beside it: the holder, or nullopt when nothing was there.
std::optional<std::filesystem::path> move_aside(const report_files_t& place)
{
    std::error_code error;
    // symlink_status looks at the link itself, so a dangling link counts as something in the way
    // and is moved too.
    if (std::filesystem::symlink_status(place.directory, error).type() == std::filesystem::file_type::not_found) {
        return std::nullopt;
    }
    const std::optional<std::filesystem::path> holder = make_staging_name(place, error);
    if (!holder) {
        throw std::filesystem::filesystem_error("cannot move the report aside", place.directory, error);
    }
    // The old report goes inside the holder under a fixed name, which is free because the holder
    // has just been created empty.
    std::filesystem::rename(place.directory, *holder / "old", error);
    if (error) {
        // A separate error code keeps the rename's failure intact for the exception.
        std::error_code ignored;
        std::filesystem::remove(*holder, ignored);
        throw std::filesystem::filesystem_error("cannot move the report aside", place.directory, *holder, error);
    }
    return holder;
}

} // namespace

// Sweeps away what earlier stagings of this report left behind, then makes a fresh directory. The
// sweep goes by name prefix and also catches holders left by move_aside, so only one staging of a
// place may exist at a time.
staged_report_t::staged_report_t(const report_files_t& place, const report_file_operations_t& operations)
    : place_(place), operations_(operations)
{
    std::error_code error;
    const std::string prefix = staging_prefix(place);
    // The paths are collected first, because removing entries while the directory is being
    // iterated could upset the iteration.
    std::vector<std::filesystem::path> leftovers;
    // A parent that does not exist yet sets the error and gives no leftovers; make_staging_name
    // creates it afterwards.
    for (std::filesystem::directory_iterator entry(place.directory.parent_path(), error), end;
         !error && entry != end; entry.increment(error)) {
        if (entry->path().filename().string().starts_with(prefix)) {
            leftovers.push_back(entry->path());
        }
    }
    for (const std::filesystem::path& leftover : leftovers) {
        remove_quietly(leftover, operations);
    }
    const std::optional<std::filesystem::path> directory = make_staging_name(place, error);
    VANTOR_ASSERT_MSG(directory.has_value(), "boost::filesystem::create_directories(report_dir_path) || "
                                             "boost::filesystem::is_directory(report_dir_path)");
    staged_ = report_files_in(*directory);
}

// A staging that was not installed, for instance because writing threw, is deleted with everything
// in it.
staged_report_t::~staged_report_t()
{
    if (!installed_) {
        remove_quietly(staged_.directory, operations_);
    }
}

// Call this once all the files are written. The place is emptied first, since a directory cannot
// be renamed onto one that still has entries; the old report is deleted only after the new one is
// in.
void staged_report_t::install()
{
    const std::optional<std::filesystem::path> holder = move_aside(place_);
    std::error_code error;
    std::filesystem::rename(staged_.directory, place_.directory, error);
    if (error) {
        // Puts the old report back under its name before the failure is thrown; what was moved
        // aside exists only if something lay there.
        if (holder) {
            std::error_code ignored;
            std::filesystem::rename(*holder / "old", place_.directory, ignored);
            remove_quietly(*holder, operations_);
        }
        throw std::filesystem::filesystem_error("cannot put the report in its place", staged_.directory,
                                                place_.directory, error);
    }
    // Set before the clean-up, since from here on the directory belongs to the report and the
    // destructor must leave it alone.
    installed_ = true;
    if (holder) {
        remove_quietly(*holder, operations_);
    }
}

// Renames before deleting, so the report leaves its place in one step instead of losing its files
// one by one. With nothing there it does nothing.
void retire_report(const report_files_t& place, const report_file_operations_t& operations)
{
    if (const std::optional<std::filesystem::path> holder = move_aside(place)) {
        remove_quietly(*holder, operations);
    }
}

void retire_stale_report(const db_generation_result_t& result, const report_files_t& place,
                         const report_file_operations_t& operations)
{
    if (result.regenerate_reports) {
        retire_report(place, operations);
    }
}

// The hash is computed over the capture's jitdump files, which ties the written metadata to those
// files.
images::image_metadata_header_t jitted_code_header(const db_generation_result_t& result)
{
    images::image_metadata_header_t header;
    header.image_hash = images::compute_image_hash(result.jitdump_files);
    return header;
}

// Without jitdump files no metadata file is written at all, not an empty one.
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

// A later run takes this file as the sign that the report is complete, so it belongs after the
// databases have been written.
void write_warnings(const report_files_t& files, const warning_tracker_t& warnings)
{
    db::write::warnings_metadata_writer_t writer;
    writer.add_warnings(warnings);
    // The completion marker appears whole or not at all.
    writer.save_replacing(files.directory);
}

// The state is set only where an outcome is certain: without_data when the root has no such node,
// loaded at the very end. The other early returns, such as cancellation, leave it at its initial
// value.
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
    // Null here means that reading was cancelled; damaged records fail instead of coming back as
    // null.
    if (!raw) {
        return contents;
    }
    const auto files = report_files(result, item);
    // Starts from the warnings saved with the report, so those raised while adding the images join
    // them and take_all returns both.
    warning_tracker_t warnings(db::read::read_warnings_metadata(files.directory));
    auto state = images::make_image_map_mutable_state();
    images::image_map_t::add_metadata_images(contents.image_map, warnings, image_map, state, raw->images,
                                             {files.jitdump_metadata, std::string(images::jitted_code_image_name), {}},
                                             cancellation);
    if (contents.image_map == nullptr) {
        return contents;
    }
    // Symbols are looked up only now, after add_metadata_images has been given the images that the
    // raw metadata names.
    const images::image_map_symbol_source_t image_source(*image_map, *state);
    contents.profile_metadata = raw->make_profile_metadata(image_source);
    contents.warnings = warnings.take_all();
    contents.node.emplace(std::move(node));
    contents.state = report_node_contents_t::state_t::loaded;
    return contents;
}

} // namespace vantor::analysis::report::detail
