/*
 * Takes one perf recording to report records that a caller can compare. Constructing
 * recorded_capture_t does the shared work once and keeps the database, the images, the jitted code
 * and the thread ids as members. post_process reads those members and writes index.db and data.db
 * into a directory the caller names; read_report opens the same two files, so it has to follow a
 * post_process on that directory. Both are const, so one capture can serve several reports, for
 * example with different worker counts. A generation that does not succeed throws, while
 * post_process tells through its return value whether it ran to the end.
 */
#pragma once

// A real recording carried through to the samples report's records: the
// perf.data transcoded into an ozq capture with the recorded program as its
// image, the capture's database made by generate_db, its backtrace samples
// post-processed into a report database, and the report's records read back
// per thread with their leaf symbols named by the report's own profile
// metadata. Shared by the recording test and the post-processing benchmark,
// so it uses no test framework.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/analysis_options.hpp"
#include "analysis/db_generation_result.hpp"
#include "analysis/images/const_image_map.hpp"
#include "analysis/images/image_hash.hpp"
#include "analysis/images/image_map.hpp"
#include "analysis/images/image_map_symbol_source.hpp"
#include "analysis/images/jitted_code_map_wrapper.hpp"
#include "analysis/profile/backtrace_postprocess_operation.hpp"
#include "analysis/report/backtrace_report_generator.hpp"
#include "analysis/report/profile_metadata.hpp"
#include "analysis/report/raw_profile_metadata.hpp"
#include "core/binary_file_sink.hpp"
#include "core/executors/cancellation_predicate.hpp"
#include "core/executors/percent_progress_monitor.hpp"
#include "core/executors/progress_monitor_to_percent_progress.hpp"
#include "core/executors/simple_thread_executor.hpp"
#include "core/mapped_file.hpp"
#include "core/warning_tracker.hpp"
#include "db/db_feature_flags.hpp"
#include "db/read/db_metadata_file.hpp"
#include "db/read/db_page_file.hpp"
#include "db/read/db_structure_base.hpp"
#include "elfdwarf/targets.hpp"
#include "jitdump/jitdump_parser.hpp"
#include "ozqformat/capture/generate_db.hpp"
#include "testing/perf2ozq.hpp"

namespace vantor::ozqformat::test {

// The leaf of one report record.
struct report_leaf_t {
    // The key of the record's entry in its thread's stream.
    std::int64_t time = 0;
    // Stays empty, as image does, when the sample has no backtrace or the profile metadata has no
    // definition for its leaf.
    std::string symbol;
    std::string image;
};

// Keeps the warnings of every monitor it makes.
class warning_collecting_factory_t final : public percent_progress_monitor_factory_t {
public:
    // The label is ignored. Each monitor keeps a reference to this factory, so the factory must
    // outlive the monitors it makes.
    percent_progress_monitor_wrapper_t create(std::string_view) override
    {
        return percent_progress_monitor_wrapper_t(std::make_unique<monitor_t>(*this));
    }

    // Returns a copy made under the lock, so the caller can go through it while monitors are still
    // adding warnings.
    std::vector<std::string> warnings() const
    {
        const std::lock_guard lock(mutex_);
        return warnings_;
    }

private:
    // Drops labels, percentages and completion, and hands warnings back to the factory, so they
    // outlive the monitor that received them.
    struct monitor_t final : percent_progress_monitor_t {
        explicit monitor_t(warning_collecting_factory_t& factory) : factory_(factory) {}
        void set_label(std::string_view) override {}
        void set_percent(std::uint8_t) override {}
        void complete() override {}
        void warning(std::string_view text) override
        {
            // Monitors used on different executor threads append to the same vector, so the lock
            // is the factory's and not one per monitor.
            const std::lock_guard lock(factory_.mutex_);
            factory_.warnings_.emplace_back(text);
        }
        warning_collecting_factory_t& factory_;
    };

    // Mutable because warnings() is const and still has to lock.
    mutable std::mutex mutex_;
    std::vector<std::string> warnings_;
};

class recorded_capture_t {
public:
    // Transcodes perf_data into <directory>/capture with `program` among its
    // images and generates the capture's database. Throws std::runtime_error
    // when the generation does not succeed.
    recorded_capture_t(const std::filesystem::path& perf_data, const std::filesystem::path& program,
                       const std::filesystem::path& directory)
        : capture_{directory / "capture"}
    {
        elfdwarf::initialize_targets(); // as the library's process setup does
        vantor::testing::perf2ozq_options_t transcoding;
        transcoding.images.push_back(program);
        vantor::testing::transcode_perf_data(perf_data, capture_.root, transcoding);

        // The same flags go to generate_db and to parse_db_metadata_file below, so the index is
        // read under the features it was written with. Changing them for one call alone would
        // break that match.
        static const ::vantor::db::dbgen_feature_flags_t flags(true, true, true, true, true);
        analysis::analysis_options_t options;
        // The program under images/ is processed (the capture has no
        // session.xml to name it).
        options.take_images_directory = true;
        // Two worker threads. generation_progress_ is passed as the monitor factory, which is how
        // warnings raised during generation end up in generation_warnings().
        simple_thread_executor_t executor(generation_progress_, 2);
        ozqformat::capture::analysis_session_parameters_t session =
            ozqformat::capture::load_session_parameters(capture_, options);
        auto [result, code] = ozqformat::capture::generate_db(capture_, options, session, cancellation_, executor,
                                                              nullptr, nullptr, flags);
        // Both are checked, since everything after this point dereferences the result.
        if (code != analysis::analysis_result_t::success || result == nullptr) {
            throw std::runtime_error("the recording's capture database was not generated");
        }
        result_ = std::move(result);

        // This mapping of the index ends with the constructor, whereas the mapping of the data
        // file is moved into the page file given to database_, which later reads records from it.
        const mapped_file_t index(capture_.index_db_path());
        database_ = ::vantor::db::read::open_db_root<::vantor::db::db_root_type_key_t>(
            ::vantor::db::read::open_db_page_file(mapped_file_t(capture_.data_db_path())),
            ::vantor::db::read::parse_db_metadata_file(flags, index.span()));
        // Refers into result_, so result_ has to be filled before this line. The images, the
        // jitted code and the thread table below are all built from this model.
        const auto& model = result_->db_metadata_model;
        image_map_ =
            analysis::images::load_image_map(capture_, model.kernel_symbols().resolve(),
                                             model.executable_paths().kernel_build_id, warnings_, cancellation_);
        jitted_code_map_ = jitdump::parse_jitdump_files(result_->jitdump_files);
        jitted_code_ = std::make_unique<analysis::images::jitted_code_map_wrapper_t>(
            jitted_code_map_, model.applications(), model.virtual_machines());
        // Flattens processes and threads into one table, because a report names a thread by its
        // unique id alone. Different unique ids may carry the same tid: if 4 and 9 both have tid
        // 120, read_report puts the records of both under 120.
        for (const auto& [upid, process] : model.applications().processes()) {
            for (const auto& [utid, thread] : process.threads) {
                tid_of_thread_[utid] = thread.tid;
            }
        }
    }

    // Post-processes every backtrace sample into a new report database under
    // `report_directory` on `workers` executor threads; true when it ran to
    // the end. This is the samples report's own generation step, without
    // the report's files around it.
    bool post_process(const std::filesystem::path& report_directory, std::uint64_t workers) const
    {
        using namespace analysis::profile;
        // Progress is discarded in two places: the factory serves the executor's tasks, and the
        // single monitor below serves the step progress that postprocess_backtrace reports.
        quiet_progress_monitor_factory_t factory;
        simple_thread_executor_t executor(factory, workers);
        quiet_progress_monitor_t quiet;
        progress_monitor_to_percent_progress_t<simple_progress_step_t, simple_progress_step_t::not_started,
                                               simple_progress_step_t::finished, step_labels_t,
                                               percent_progress_monitor_t>
            progress(quiet);
        cancellation_predicate_t cancellation;
        // Local to this call, so warnings of one post-processing neither mix with those of another
        // nor show up in generation_warnings().
        warning_tracker_t warnings;
        jitted_symbol_resolver_t jitted_symbols(*jitted_code_);
        // read_report opens these two files by the same names, so the names have to change
        // together.
        report_root_t root(std::make_unique<binary_file_sink_t>(report_directory / "index.db"),
                           std::make_unique<binary_file_sink_t>(report_directory / "data.db"));
        report_node_writer_t<report_root_t> samples(
            root, root.get_or_add_directory(::vantor::db::report_root_type_key_t::samples));
        // The outcome is held in a variable so that the root is closed before returning, whether
        // or not the processing ran to its end. The input is the backtraces directory of the
        // capture's database, the output the samples directory of the report.
        const bool finished = postprocess_backtrace(
            executor, samples, result_->db_metadata_model, warnings, image_map_, jitted_symbols,
            analysis::images::compute_image_hash(result_->jitdump_files), progress, cancellation, *database_,
            database_->child_directory_id(::vantor::db::db_root_type_key_t::backtraces));
        root.close();
        return finished;
    }

    // The records of a report database that post_process wrote, per tid in
    // index order, every group together.
    std::map<std::uint32_t, std::vector<report_leaf_t>> read_report(const std::filesystem::path& report_directory) const
    {
        using namespace analysis::profile;
        const mapped_file_t index(report_directory / "index.db");
        // Unlike the capture's database, a report is parsed with the policy that has no feature
        // flags.
        const auto report = ::vantor::db::read::open_db_root<::vantor::db::report_root_type_key_t>(
            ::vantor::db::read::open_db_page_file(mapped_file_t(report_directory / "data.db")),
            ::vantor::db::read::parse_db_metadata_file(::vantor::db::no_features_policy(), index.span()));
        const auto samples = report->child_directory_id(::vantor::db::report_root_type_key_t::samples);
        auto raw =
            analysis::report::raw_profile_metadata_t::read(result_->db_metadata_model.counters(), cancellation_,
                                                           *report->page_file(), report->find_keyed_records(samples));
        if (!raw) {
            throw std::runtime_error("the report's profile metadata was not read");
        }
        // The report's image map, rebuilt from its image records as a loaded
        // report rebuilds it: image records were made as samples needed them.
        warning_tracker_t warnings;
        // Images that the report adds go into a state made for this call, while image_map_ stays
        // the const map that all calls share.
        const auto state = analysis::images::make_image_map_mutable_state();
        std::unique_ptr<analysis::images::image_map_t> report_images;
        analysis::images::image_map_t::add_metadata_images(
            report_images, warnings, image_map_, state, raw->images,
            {report_directory / "jitted-code", std::string(analysis::images::jitted_code_image_name), {}},
            cancellation_);
        // report_images serves only as the sign that the records fitted. The symbol source below
        // is built from image_map_ and the state filled by add_metadata_images, so that call has
        // to come first.
        if (report_images == nullptr) {
            throw std::runtime_error("the report's image records do not fit the capture's images");
        }
        const analysis::images::image_map_symbol_source_t source(*image_map_, *state);
        const analysis::report::profile_metadata_t metadata = raw->make_profile_metadata(source);
        const auto& definitions = metadata.symbol_definitions();

        std::map<std::uint32_t, std::vector<report_leaf_t>> leaves;
        const auto& contents = report->contents();
        // The samples directory holds one directory per group, each of these one per virtual
        // machine, and each of those one stream per thread.
        for (const auto& [group_key, group_id] : contents.directories.at(samples)) {
            // A group without child directories has no entry of its own, and at() would throw on
            // it. The streams of a virtual machine are checked likewise.
            if (!contents.directories.contains(group_id)) {
                continue;
            }
            for (const auto& [vm_key, vm_id] : contents.directories.at(group_id)) {
                if (!contents.streams.contains(vm_id)) {
                    continue;
                }
                for (const auto& [thread_key, stream] : contents.streams.at(vm_id)) {
                    // at() throws for a thread that the capture's model does not know, so no
                    // records are filed under a made-up tid. A thread found under several groups
                    // appends to one vector, so its times need not rise from one group to the
                    // next.
                    auto& out = leaves[tid_of_thread_.at(unique_thread_id_t{thread_key})];
                    for (auto cursor = report->read_stream<sorted_record_entry_t>(stream); cursor.has_current();
                         cursor.advance()) {
                        // The stream holds only a key, an offset and a size. The sample's bytes
                        // are fetched separately and then decoded.
                        const auto& entry = cursor.current();
                        const backtrace_sample_t sample =
                            decode_report_sample_record(report->read(entry.offset, entry.size));
                        // Added before the backtrace is looked at, so a sample without frames
                        // still counts as a record, with its time and no names.
                        report_leaf_t& leaf = out.emplace_back();
                        leaf.time = entry.key;
                        if (sample.backtrace.empty()) {
                            continue;
                        }
                        // The front of the backtrace is the leaf. A uid without a definition
                        // leaves the names empty and is not an error.
                        if (const auto found = definitions.find(sample.backtrace.front().uid);
                            found != definitions.end()) {
                            leaf.symbol = found->second.symbol_name;
                            leaf.image = found->second.image_name;
                        }
                    }
                }
            }
        }
        return leaves;
    }

    const analysis::capture_directory_t& capture() const noexcept { return capture_; }
    // What the generation and the processing of the images warned of.
    std::vector<std::string> generation_warnings() const { return generation_progress_.warnings(); }

private:
    struct step_labels_t {
        // No text is needed, as the monitor these labels reach is a quiet one.
        static std::string_view label(simple_progress_step_t) { return {}; }
    };

    analysis::capture_directory_t capture_;
    warning_collecting_factory_t generation_progress_;
    // Handed to each call that asks for a predicate. Nothing in this class cancels it.
    cancellation_predicate_t cancellation_;
    warning_tracker_t warnings_;
    std::unique_ptr<analysis::db_generation_result_t> result_;
    std::unique_ptr<analysis::profile::capture_db_reader_t> database_;
    std::shared_ptr<const analysis::images::const_image_map_t> image_map_;
    jitdump::jitted_code_map_t jitted_code_map_;
    // Built from jitted_code_map_ and from the model in result_. Being declared after both, it is
    // destroyed before them; keep that order when adding members.
    std::unique_ptr<analysis::images::jitted_code_map_wrapper_t> jitted_code_;
    std::map<unique_thread_id_t, std::uint32_t> tid_of_thread_;
};

} // namespace vantor::ozqformat::test
