#pragma once

// The generation of a report database of sampled data (the samples and SPE
// reports): reuse of a current database, else a new one written beside the
// report's sub-item directory with its jitted code metadata, closed, marked
// complete by its warnings.xml, put in the directory's place, and loaded. The report helper says
// what is written and how it is loaded:
//
//   struct report_helper_t {
//       using report_t = ...;
//       static constexpr report_sub_item_t sub_item = ...;
//       static constexpr std::string_view progress_label = ...;
//       // True when every task completed; false when one stopped for
//       // cancellation.
//       static bool write_report(const report_write_context_t&);
//       // Null when the report is stale (jitted code metadata) or the load
//       // was cancelled.
//       static std::unique_ptr<report_t> load_report(const db_generation_result_t&,
//           const std::shared_ptr<const images::const_image_map_t>&, std::unique_ptr<report_db_reader_t>,
//           const cancellation_predicate_t&);
//       static std::unique_ptr<report_t> make_report_without_data();
//   };

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "analysis/images/image_metadata.hpp"
#include "analysis/profile/address_visitor.hpp"
#include "analysis/profile/sorted_record_writer.hpp"
#include "analysis/report/backtrace_report_contents.hpp"
#include "analysis/report/generator_helpers.hpp"
#include "core/assertion_failure.hpp"
#include "core/capture_layout.hpp"
#include "core/codec_error.hpp"
#include "core/executors/percent_progress_monitor.hpp"
#include "core/executors/progress_monitor_to_percent_progress.hpp"
#include "core/warning_tracker.hpp"

namespace vantor::analysis::report {

// What a report helper writes with.
struct report_write_context_t {
    const report_generation_inputs_t& inputs;
    profile::report_root_t& root;
    profile::jitted_symbol_resolver_t& jitted_symbols;
    warning_tracker_t& warnings;
    // Step 1 while the tasks run; the frame completes it.
    progress_monitor_t<simple_progress_step_t>& progress;
};

namespace detail {

// The files of one report kind under report-new, or of a report being
// written beside it.
struct report_files_t {
    std::filesystem::path directory;
    std::filesystem::path index_db;
    std::filesystem::path data_db;
    std::filesystem::path warnings;
    std::filesystem::path jitdump_metadata;
};

report_files_t report_files(const db_generation_result_t& result, report_sub_item_t item);
report_files_t report_files_in(const std::filesystem::path& directory);

// Options bytes 0 or 1, or a capture database generated in this run.
bool regeneration_forced(const analysis_options_t& options, const db_generation_result_t& result);

// The report database when all its files are there and complete: the
// directory, non-empty index.db and data.db, a valid index.db header, an
// index that names a node and only blocks inside data.db, and warnings.xml,
// written last, whole. Null otherwise: the report is then generated anew.
// A damaged index.db throws (see is_report_damage).
std::unique_ptr<report_db_reader_t> open_complete_report_database(const report_files_t& files);

// The report database this run has just generated. Null only when the
// directory is missing or index.db or data.db is empty: a report without
// data. Otherwise it is mapped and parsed as it stands, and its damage is
// the failure of that parse or of the load (an index naming blocks past
// data.db fails as the page file fails reading such a block): a report
// whose load fails once more is answered with that failure, never served as
// a report without data. warnings.xml is left to the load, which reads it
// as it reads an earlier run's.
std::unique_ptr<report_db_reader_t> open_generated_report_database(const report_files_t& files);

// Whether a failure while opening or loading a report database shows the
// database damaged: a packed integer cut short or malformed, a damaged
// index tree, or a block outside data.db. Codec errors show it as well.
bool is_report_damage(const assertion_failure_t& failure);

void note_damaged_report(const report_files_t& files, const std::exception& error);

// The report an earlier run left complete on disk, loaded by load (the
// database root → report, or null when it is stale). Null as well when the
// report is damaged: the caller then generates it anew, which removes its
// files first. Other failures leave.
template <class report_t, class load_t>
std::unique_ptr<report_t> load_existing_report(const report_files_t& files, load_t&& load)
{
    try {
        auto root = open_complete_report_database(files);
        if (root == nullptr) {
            return nullptr;
        }
        return load(root);
    } catch (const codec_exception_t& error) {
        note_damaged_report(files, error);
    } catch (const assertion_failure_t& failure) {
        if (!is_report_damage(failure)) {
            throw;
        }
        note_damaged_report(files, failure);
    }
    return nullptr;
}

// A report written beside its place under report-new and moved into it only
// once complete (its database closed, its jitted code metadata and its
// marker written): a generation that fails or is cancelled leaves the
// report an earlier open made as it was, for the next open to reuse, and
// removes what it wrote. What earlier stagings left (a process that
// stopped, a tree that could not be removed) is removed first.
class staged_report_t {
public:
    // Fails the assertion on the report directory when the staging
    // directory cannot be made (a capture that may not be written).
    staged_report_t(const report_files_t& place, const report_file_operations_t& operations);
    staged_report_t(const staged_report_t&) = delete;
    staged_report_t& operator=(const staged_report_t&) = delete;
    ~staged_report_t();

    // Where the report is written.
    const report_files_t& files() const noexcept { return staged_; }

    // Puts the staged report in its place. Whatever was there is moved
    // aside first and removed after, so that some report is at the place
    // at every moment; a move that fails leaves the old report in place
    // and throws.
    void install();

private:
    report_files_t place_;
    const report_file_operations_t& operations_;
    report_files_t staged_;
    bool installed_ = false;
};

// Moves the report at its place aside and removes it. A report that no
// longer matches the capture's database or images goes before its
// replacement is generated: a generation that then fails must not leave it
// for the next open to reuse.
void retire_report(const report_files_t& place, const report_file_operations_t& operations);
// Retires the report at its place where the generation result says it no
// longer matches the capture.
void retire_stale_report(const db_generation_result_t& result, const report_files_t& place,
                         const report_file_operations_t& operations);

// The header of the jitted code image: the hash of the capture's jitdump
// files, nothing else.
images::image_metadata_header_t jitted_code_header(const db_generation_result_t& result);

// The jitted functions the samples hit, as the metadata of one image, when
// the capture has jitdump files.
void write_jitted_code_metadata(const db_generation_result_t& result, const report_files_t& files,
                                const profile::jitted_symbol_resolver_t& resolver);

void write_warnings(const report_files_t& files, const warning_tracker_t& warnings);

// What a report database on disk holds for its report's node: the node, the
// report's own image map over the shared one, the profile metadata and the
// warnings of its warnings.xml.
struct report_node_contents_t {
    enum class state_t {
        // The jitted code metadata no longer matches, or the load stopped:
        // the report is generated anew.
        stale,
        // The database has no such node: a report without data.
        without_data,
        loaded,
    };
    state_t state = state_t::stale;
    std::optional<report_node_t> node;
    std::unique_ptr<images::image_map_t> image_map;
    profile_metadata_t profile_metadata;
    std::set<warning_t> warnings;
};

report_node_contents_t load_report_node_contents(const db_generation_result_t& result,
                                                 const std::shared_ptr<const images::const_image_map_t>& image_map,
                                                 const report_db_reader_t& report_root,
                                                 ::vantor::db::report_root_type_key_t node_key, report_sub_item_t item,
                                                 const cancellation_predicate_t& cancellation);

// The report of a database's node, made as report_t(db_metadata, root, node,
// image map, profile metadata, warnings): null when stale, a report without
// data when the database has no such node. result_t is
// db_generation_result_t, complete only where this is instantiated.
template <class report_t, class result_t>
std::unique_ptr<report_t>
load_report_of_node(const result_t& result, const std::shared_ptr<const images::const_image_map_t>& image_map,
                    std::unique_ptr<report_db_reader_t> report_root, ::vantor::db::report_root_type_key_t node_key,
                    report_sub_item_t item, const cancellation_predicate_t& cancellation)
{
    auto contents = load_report_node_contents(result, image_map, *report_root, node_key, item, cancellation);
    using state_t = report_node_contents_t::state_t;
    if (contents.state == state_t::stale) {
        return nullptr;
    }
    if (contents.state == state_t::without_data) {
        return std::make_unique<report_t>();
    }
    return std::make_unique<report_t>(result.db_metadata_model, std::move(report_root), std::move(*contents.node),
                                      std::move(contents.image_map), std::move(contents.profile_metadata),
                                      std::move(contents.warnings));
}

} // namespace detail

template <class report_helper_t>
class sampling_report_generation_helper_t {
public:
    using report_t = typename report_helper_t::report_t;

    static std::unique_ptr<report_t> generate(const report_file_operations_t& operations,
                                              const report_generation_inputs_t& inputs)
    {
        auto monitor = inputs.factory.create(report_helper_t::progress_label);
        const auto files = detail::report_files(inputs.result, report_helper_t::sub_item);
        if (!detail::regeneration_forced(inputs.options, inputs.result)) {
            auto report = detail::load_existing_report<report_t>(files, [&](std::unique_ptr<report_db_reader_t>& root) {
                return report_helper_t::load_report(inputs.result, inputs.image_map, std::move(root),
                                                    inputs.cancellation);
            });
            if (report != nullptr) {
                return report;
            }
        }

        detail::retire_stale_report(inputs.result, files, operations);
        detail::staged_report_t staged(files, operations);
        profile::report_root_t root(operations.open_sink(staged.files().index_db),
                                    operations.open_sink(staged.files().data_db));
        progress_monitor_to_percent_progress_t<simple_progress_step_t, simple_progress_step_t::not_started,
                                               simple_progress_step_t::finished, label_t>
            progress(monitor);
        profile::jitted_symbol_resolver_t jitted_symbols(inputs.jitted_code);
        warning_tracker_t warnings;

        if (!report_helper_t::write_report({inputs, root, jitted_symbols, warnings, progress})) {
            // Never installed: whatever report was in place stays.
            progress.complete();
            root.close();
            return nullptr;
        }
        detail::write_jitted_code_metadata(inputs.result, staged.files(), jitted_symbols);
        progress.complete();
        root.close();
        // Only a database closed without error gets its marker.
        detail::write_warnings(staged.files(), warnings);
        staged.install();

        auto reopened = detail::open_generated_report_database(files);
        if (reopened == nullptr) {
            return report_helper_t::make_report_without_data();
        }
        // Null when the load was cancelled.
        return report_helper_t::load_report(inputs.result, inputs.image_map, std::move(reopened), inputs.cancellation);
    }

private:
    struct label_t {
        static std::string_view label(simple_progress_step_t) noexcept { return report_helper_t::progress_label; }
    };
};

} // namespace vantor::analysis::report
