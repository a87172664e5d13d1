#pragma once

// What the tests of whole generations share: a real recording turned into a
// capture, the samples per thread that its database holds, and stand-ins
// for the image side (processing, collectors) that record what they are
// asked.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "analysis/db/codec/capture_sample_record.hpp"
#include "analysis/db/read/metadata/db_applications_metadata_reader.hpp"
#include "analysis/images/image_collector.hpp"
#include "analysis/images/jitdump_collector.hpp"
#include "core/executors/cancellation_predicate.hpp"
#include "core/executors/simple_thread_executor.hpp"
#include "core/logging/logging.hpp"
#include "core/types/input_hash.hpp"
#include "db/db_feature_flags.hpp"
#include "ozqformat/capture/detail/generation_services.hpp"
#include "ozqformat/capture/generate_db.hpp"
#include "pass_two_test_support.hpp"
#include "recording_progress_monitor.hpp"
#include "testing/perf2ozq.hpp"

namespace vantor::ozqformat::test {

// Debug records are formatted and delivered while it lives.
class debug_logging_t {
public:
    debug_logging_t() : saved_(logging::global_min_level.exchange(logging::log_level_t::debug)) {}
    debug_logging_t(const debug_logging_t&) = delete;
    debug_logging_t& operator=(const debug_logging_t&) = delete;
    ~debug_logging_t() { logging::global_min_level.store(saved_); }

private:
    logging::log_level_t saved_;
};

inline const ::vantor::db::dbgen_feature_flags_t& all_features()
{
    static const ::vantor::db::dbgen_feature_flags_t flags(true, true, true, true, true);
    return flags;
}

// A recording of `perf record` transcoded into the capture and generated
// as the report driver does it, on two threads.
inline auto generate_transcoded(const std::filesystem::path& perf_data, const analysis::capture_directory_t& capture)
{
    ::vantor::testing::transcode_perf_data(perf_data, capture.root);
    const analysis::analysis_options_t options;
    const cancellation_predicate_t cancellation;
    ::vantor::testing::recording_progress_monitor_factory_t factory;
    simple_thread_executor_t executor(factory, 2);
    capture::analysis_session_parameters_t session = capture::load_session_parameters(capture, options);
    return capture::generate_db(capture, options, session, cancellation, executor, nullptr, nullptr, all_features());
}

// The tid of every thread the database's applications metadata lists.
inline std::map<std::uint64_t, std::uint32_t> tids_by_utid(const std::filesystem::path& db)
{
    std::map<std::uint64_t, std::uint32_t> tids;
    const auto model = analysis::db::read::read_applications_metadata(db);
    for (const auto& [upid, process] : model.processes()) {
        for (const auto& [utid, thread] : process.threads) {
            tids[static_cast<std::uint64_t>(utid)] = thread.tid;
        }
    }
    return tids;
}

// Each sample record of the database's backtrace streams with its tid.
template <class visit_t>
void for_each_sample(const std::filesystem::path& db, visit_t&& visit)
{
    std::map<std::uint64_t, std::uint32_t> tid_of_utid = tids_by_utid(db);
    const capture_db_files_t files(db);
    const auto reader = files.read(all_features());
    const auto& contents = reader->contents();
    const auto top = find_child(contents.directories, ::vantor::db::db_root_id,
                                ::vantor::db::db_key_of(::vantor::db::db_root_type_key_t::backtraces));
    if (!top) {
        return;
    }
    const auto vm_directory = find_child(contents.directories, *top, ::vantor::db::db_key_of(vm_uid_t{0}));
    if (!vm_directory || !contents.streams.contains(*vm_directory)) {
        return;
    }
    for (const auto& [utid, stream] : contents.streams.at(*vm_directory)) {
        EXPECT_TRUE(tid_of_utid.contains(utid)) << utid;
        for (auto cursor = reader->read_stream(stream); cursor.has_current(); cursor.advance()) {
            ::vantor::codec::capture_sample_record_t record;
            ::vantor::codec::read_capture_sample_record(reader->read(cursor.current().offset, cursor.current().size),
                                                        record);
            visit(tid_of_utid[utid], record);
        }
    }
}

// The samples of the database's backtrace streams, per tid.
inline std::map<std::uint32_t, std::size_t> samples_per_tid(const std::filesystem::path& db)
{
    std::map<std::uint32_t, std::size_t> counts;
    for_each_sample(db, [&](std::uint32_t tid, const ::vantor::codec::capture_sample_record_t&) { ++counts[tid]; });
    return counts;
}

// Image processing that notes its calls and answers as told; `during` runs
// first, on the task's thread.
struct recorded_image_processing_t {
    struct call_t {
        analysis::images::image_name_set_t names;
        bool read_debug_information = false;
    };

    std::optional<capture::detail::processed_images_t> answer = capture::detail::processed_images_t();
    std::function<void(const cancellation_predicate_t& caller, cancellation_predicate_t& internal_stop)> during;

    capture::detail::image_processing_t processing()
    {
        return
            [this](percent_progress_monitor_factory_t&, executor_interface_t&, const cancellation_predicate_t& caller,
                   cancellation_predicate_t& internal_stop, const analysis::capture_directory_t&,
                   const analysis::images::image_name_set_t& names, bool read_debug_information) {
                if (during) {
                    during(caller, internal_stop);
                }
                const std::lock_guard lock(mutex);
                calls.push_back({names, read_debug_information});
                finished = true;
                if (!answer) {
                    internal_stop.cancel();
                }
                return answer;
            };
    }

    std::mutex mutex;
    std::vector<call_t> calls;
    bool finished = false;
};

// "Finds" the given names: the images the database names are noted.
class fake_image_collector_t final : public analysis::images::image_collector_t {
public:
    explicit fake_image_collector_t(input_set_t<std::string> finds) : finds_(std::move(finds)) {}

    bool collect_images(const analysis::capture_directory_t&, const analysis::capture_metadata_t& images,
                        const cancellation_predicate_t&, input_set_t<std::string>& collected) const override
    {
        ++calls;
        for (const auto& [path, build_id] : images) {
            asked.insert(path);
        }
        collected.insert(finds_.begin(), finds_.end());
        return !finds_.empty();
    }

    mutable int calls = 0;
    mutable std::set<std::string> asked;

private:
    input_set_t<std::string> finds_;
};

// Notes the process ids it is given and answers with one file.
class fake_jitdump_collector_t final : public analysis::images::jitdump_collector_t {
public:
    std::set<std::filesystem::path> collect(const input_set_t<std::string>&, const std::set<std::int32_t>& process_ids,
                                            const analysis::capture_directory_t& layout,
                                            const cancellation_predicate_t&) const override
    {
        ++calls;
        pids = process_ids;
        return {layout.jitdumps_directory() / "jit-collected.dump"};
    }

    mutable int calls = 0;
    mutable std::set<std::int32_t> pids;
};

} // namespace vantor::ozqformat::test
