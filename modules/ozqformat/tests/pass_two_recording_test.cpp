// A real recording of `perf record -e cpu-clock -c 100000 -g --switch-events
// --sample-cpu` of a shell that forks, execs and exits a two-thread program
// and /bin/true, transcoded into a capture and generated into a database by
// both passes; what we wrote must be what perf itself reads from the file
// (the texts beside the recording).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/regex.hpp>

#include <algorithm>
#include <cstdint>
#include <set>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "analysis/db/codec/capture_sample_record.hpp"
#include "analysis/db/read/metadata/db_applications_metadata_reader.hpp"
#include "analysis/db/read/metadata/db_warnings_metadata_reader.hpp"
#include "data-source/perf/perf_abi.hpp"
#include "ozqformat/capture/data_mapping_set.hpp"
#include "ozqformat/capture/detail/generate_db_pass_two.hpp"
#include "ozqformat/capture/generate_db_perf_protocol.hpp"
#include "ozqformat/db/db_stream_families.hpp"
#include "ozqformat/pass_two/pass_two_frame_consumer.hpp"
#include "ozqformat/xml/captured_xml.hpp"
#include "pass_one_test_support.hpp"
#include "pass_two_test_support.hpp"
#include "recording_support.hpp"
#include "temporary_directory.hpp"
#include "testing/perf2ozq.hpp"

namespace vantor::ozqformat {
namespace {

using recording_support::recordings_directory;
using recording_support::shell;

// A file that cannot be opened yields an empty string rather than an error, so a missing text
// shows up later as a failed count or comparison. Binary mode keeps the bytes as they are on disk.
std::string read_text(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// (tid, perf time in ns)
using sample_key_t = std::pair<std::uint32_t, std::uint64_t>;

// The call chain words of each sample that perf script -D printed, without
// context markers and zeros.
std::map<sample_key_t, std::vector<std::uint64_t>> perf_chains(const std::string& dump)
{
    // Group 1 is the time and group 2 the tid; the leading number and the pid are matched but not
    // kept. A line starting `0 5000100 0x1f8 [0x60]: PERF_RECORD_SAMPLE(IP, 0x1): 70/71:` gives
    // time 5000100 and tid 71.
    static const boost::regex sample(
        R"(^\d+ (\d+) 0x[0-9a-f]+ \[0x[0-9a-f]+\]: PERF_RECORD_SAMPLE\([^)]*\): \d+/(\d+):)");
    // A chain word has exactly five dots, a decimal index and then bare hex digits up to the end
    // of the line, so other dotted lines of the dump do not match.
    static const boost::regex word(R"(^\.\.\.\.\. +\d+: ([0-9a-f]+)$)");
    std::map<sample_key_t, std::vector<std::uint64_t>> chains;
    // Points at the chain being filled, or is null outside a sample. Elements of a std::map stay
    // in place when others are inserted, so the pointer remains good while the map grows.
    std::vector<std::uint64_t>* current = nullptr;
    std::istringstream in(dump);
    for (std::string line; std::getline(in, line);) {
        boost::smatch match;
        if (boost::regex_search(line, match, sample)) {
            // The entry is created even if no words follow, so a sample without a chain still
            // counts. Two samples with equal tid and time would share one entry, which the exact
            // count checked in the test would reveal.
            current = &chains[{static_cast<std::uint32_t>(std::stoul(match[2])), std::stoull(match[1])}];
        } else if (current != nullptr && boost::regex_search(line, match, word)) {
            const std::uint64_t entry = std::stoull(match[1], nullptr, 16);
            // Zeros are dropped on this side only. The noting family below drops just the markers,
            // so a zero in a chain handed to it would make the final comparison fail.
            if (entry != 0 && !ds::perf::is_perf_context_marker(entry)) {
                current->push_back(entry);
            }
        } else {
            // Words count only while they follow their sample line without a gap. Any other line
            // closes the chain, so words printed under a different record are not added to the
            // previous sample.
            current = nullptr;
        }
    }
    return chains;
}

// The backtrace family of the database, with every sample it is handed
// noted on the way: its thread's tid, its time and its chain.
class noting_backtrace_family_t final : public db::backtrace_stream_family_t {
public:
    // Takes ownership of the wrapped family but only borrows the map, which must outlive this
    // object.
    noting_backtrace_family_t(std::unique_ptr<db::backtrace_stream_family_t> real,
                              std::map<std::pair<std::uint32_t, std::int64_t>, std::vector<std::uint64_t>>& seen)
        : real_(std::move(real)), seen_(&seen)
    {}

    // The sample is noted whatever `write` says, and before the real family gets the event, which
    // it receives by non-const reference. What is compared with perf is therefore the chain as it
    // was handed in.
    void on_thread_backtrace(std::int64_t t, events::thread_backtrace_event_t& e, pass_two::tracked_thread_t& thread,
                             bool write) override
    {
        std::vector<std::uint64_t> chain;
        for (const std::uint64_t entry : e.call_chain) {
            if (!ds::perf::is_perf_context_marker(entry)) {
                chain.push_back(entry);
            }
        }
        // emplace reports false for a tid and time already noted: the test then fails, the first
        // chain is kept, and the event is still forwarded.
        EXPECT_TRUE(seen_->emplace(std::make_pair(e.task.tid, t), std::move(chain)).second);
        real_->on_thread_backtrace(t, e, thread, write);
    }
    // This and the remaining overrides pass their arguments on unchanged, so the database is built
    // from the same calls as without the wrapper.
    void on_thread_switched_in(std::int64_t t, unique_thread_id_t thread) override
    {
        real_->on_thread_switched_in(t, thread);
    }
    void on_thread_exit(std::int64_t t, unique_thread_id_t thread) override { real_->on_thread_exit(t, thread); }
    void write_context_switch(std::int64_t t, std::uint32_t cpu, unique_thread_id_t thread,
                              std::uint32_t state) override
    {
        real_->write_context_switch(t, cpu, thread, state);
    }
    void write_thread_exit(std::int64_t t, unique_thread_id_t thread) override { real_->write_thread_exit(t, thread); }
    void end_of_capture(std::int64_t last_timestamp) override { real_->end_of_capture(last_timestamp); }

private:
    std::unique_ptr<db::backtrace_stream_family_t> real_;
    std::map<std::pair<std::uint32_t, std::int64_t>, std::vector<std::uint64_t>>* seen_;
};

// Counts of the thread events the VM's perf records queue, by kind.
struct thread_event_counts_t {
    // A kind that never occurs has no entry here instead of a zero. The map parsed from perf's
    // text behaves the same way, which lets the two be compared directly.
    std::map<std::string, std::size_t> counts;

    void operator()(std::int64_t, const events::thread_rename_event_t&) { ++counts["COMM"]; }
    void operator()(std::int64_t, const events::thread_fork_event_t&) { ++counts["FORK"]; }
    void operator()(std::int64_t, const events::thread_exit_event_t&) { ++counts["EXIT"]; }
    void operator()(std::int64_t, const events::thread_mmap_event_t&) { ++counts["MMAP"]; }
    // Takes the events that are not counted, so a visitor can be handed any event type. For the
    // four kinds above, overload resolution prefers the exact non-template function.
    template <class event_t>
    void operator()(std::int64_t, const event_t&)
    {}
};

// The real pass two, which first has the VM's perf runs parsed once more
// into a queue of their own, for counting.
struct observed_pass_two_t {
    capture::detail::generate_db_pass_two_t driver;
    std::map<std::string, std::size_t> thread_events;

    analysis::analysis_result_t
    operator()(const std::filesystem::path& capture_path, std::string_view text,
               capture::ozqformat_progress_monitor_t& progress, const cancellation_view_t& cancellation,
               const capture::detail::capture_xml_properties_t& properties, capture::data_mapping_set_t& data_files,
               state::per_vm_state_trackers_t& vm, const capture::timestamp_mapper_t& mapper,
               capture::detail::single_vm_spe_target_description_mapper_t& spe_targets,
               const capture::spe_timestamp_mapper_t& spe_mapper,
               std::vector<pass_one::frame_reload_item_t>&& reload_list, state::aux_chunks_t&& aux_chunks,
               state::aux_ranges_t&& aux_ranges, pass_one::mapped_aux_markers_t&& aux_markers,
               pass_one::external_frame_lists_t&& external_frame_lists,
               capture::perfprotocol::core_cluster_map_t&& core_cluster_map,
               const std::optional<pass_one::first_summary_t>& first_summary,
               const pass_one::summary_attributes_t& summary_attributes, const pass_one::metadata_records_t& metadata,
               const std::set<vm_uid_t>& application_mode_vms, const db::dbgen_feature_flags_t& feature_flags)
    {
        // Counting has to come first: the driver call below moves the reload list away. Here it is
        // only read through a const reference.
        count_thread_events(properties, data_files, vm, mapper, spe_mapper, reload_list, feature_flags);
        return driver(capture_path, text, progress, cancellation, properties, data_files, vm, mapper, spe_targets,
                      spe_mapper, std::move(reload_list), std::move(aux_chunks), std::move(aux_ranges),
                      std::move(aux_markers), std::move(external_frame_lists), std::move(core_cluster_map),
                      first_summary, summary_attributes, metadata, application_mode_vms, feature_flags);
    }

    void count_thread_events(const capture::detail::capture_xml_properties_t& properties,
                             capture::data_mapping_set_t& data_files, const state::per_vm_state_trackers_t& vm,
                             const capture::timestamp_mapper_t& mapper,
                             const capture::spe_timestamp_mapper_t& spe_mapper,
                             const std::vector<pass_one::frame_reload_item_t>& reload_list,
                             const db::dbgen_feature_flags_t& flags)
    {
        // The extra parse works on its own database files, with families that write to a log.
        // These objects are declared before the state that is built from them, so they are
        // destroyed after it.
        test::pass_two_inputs_fixture_t objects;
        test::capture_db_files_t files;
        auto root = files.open_root(flags);
        test::family_log_t log;
        pass_two::vm_pass_two_state_t state(objects.inputs_over(flags, *root, test::recording_families(log), properties,
                                                                vm, data_files, mapper, spe_mapper));
        // Only runs of perf records are parsed; the other kinds of reload item add nothing to the
        // counts.
        for (const pass_one::frame_reload_item_t& item : reload_list) {
            if (item.kind == pass_one::frame_reload_kind_t::perf_record_run) {
                const auto& address = item.frame_address;
                // The frame's address selects the bytes: the file by index, then offset and length
                // within it.
                pass_two::parse_perf_records(
                    state.perf_records(),
                    codec::perf_data_block_t{
                        address, 0, data_files.slice(address.file_index, address.frame_offset, address.frame_length),
                        item.device});
            }
        }
        thread_event_counts_t counts;
        // The events are counted from the queue once, after the last run has been parsed.
        state.queue().visit_pending(counts);
        thread_events = counts.counts;
    }
};

std::map<std::string, std::size_t> perf_thread_event_counts(const std::string& events)
{
    std::map<std::string, std::size_t> counts;
    // The word boundary keeps longer record names that merely begin with one of these from
    // matching. A line is searched once, so it adds at most one to the counts.
    static const boost::regex record(R"(PERF_RECORD_(COMM|FORK|EXIT|MMAP2?)\b)");
    std::istringstream in(events);
    for (std::string line; std::getline(in, line);) {
        boost::smatch match;
        if (boost::regex_search(line, match, record)) {
            const std::string type = match[1];
            // Both mmap forms count as one kind, since the queue has a single mmap event: three
            // MMAP and four MMAP2 lines give MMAP = 7.
            ++counts[type == "MMAP2" ? std::string("MMAP") : type];
        }
    }
    return counts;
}

TEST(pass_two_recording, a_forking_recording_becomes_the_database_perf_reads)
{
    const auto recordings = recordings_directory();
    vantor::testing::temporary_directory_t directory;
    const auto capture = directory.path() / "capture";
    vantor::testing::transcode_perf_data(recordings / "fork_exec.data", capture);

    const xml::captured_xml_t captured = xml::load_captured_xml(capture / "captured.xml");
    // Only the protocol and the core count are taken from the captured XML; the other properties
    // keep their defaults.
    capture::detail::capture_xml_properties_t properties;
    properties.protocol = captured.protocol;
    properties.core_count = captured.target.cores;
    capture::data_mapping_set_t files(capture);

    // Filled by the noting family during pass two. It is declared before the pass two object
    // because the families made there keep a pointer to it.
    std::map<std::pair<std::uint32_t, std::int64_t>, std::vector<std::uint64_t>> seen;
    observed_pass_two_t pass_two;
    // The hook builds the real families and then replaces just the backtrace one by a wrapper that
    // owns it, so every other stream is written as usual.
    pass_two.driver.make_families = [&](db::db_writer_event_consumer_t& consumer) {
        db::pass_two_stream_families_t families = db::make_db_stream_families(consumer);
        families.backtraces = std::make_unique<noting_backtrace_family_t>(std::move(families.backtraces), seen);
        return families;
    };
    ozqformat::testing::recording_step_monitor_t progress;
    cancellation_predicate_t cancellation;
    analysis::analysis_result_t result{};
    // The same flags are used again below to open the finished database for reading.
    const db::dbgen_feature_flags_t flags(true, true, true, true, true);
    // The queue refuses an event older than what it released: a failure
    // here would name it.
    ASSERT_EQ(ozqformat::testing::failure_of([&] {
                  // The result is stored outside the lambda so that two outcomes stay apart: a
                  // failure gives a non-empty text, while a run that ends without one can still
                  // return something other than success.
                  result = capture::perfprotocol::detail::generate_db_perf_protocol(
                      pass_two, capture, "analyze_capture", progress, cancellation, properties, files, flags);
              }),
              "");
    ASSERT_EQ(result, analysis::analysis_result_t::success);
    const auto db = capture / "db";

    // Every sample's chain is the one perf reads, at perf's time less one
    // offset for all.
    const auto chains = perf_chains(read_text(recordings / "fork_exec.D.txt"));
    // Guards the steps below as well: an unreadable or unmatched dump would give no chains, and
    // then there would be no earliest time to compute the offset from.
    ASSERT_EQ(chains.size(), 339u);
    ASSERT_EQ(seen.size(), chains.size());
    std::uint64_t perf_first = UINT64_MAX;
    for (const auto& [key, chain] : chains) {
        // The maps are ordered by tid first, so their first element need not be the earliest
        // sample and the minimum has to be searched for.
        perf_first = std::min(perf_first, key.second);
    }
    std::int64_t ours_first = INT64_MAX;
    for (const auto& [key, chain] : seen) {
        ours_first = std::min(ours_first, key.second);
    }
    // With perf's first sample at 5000100 and ours at 100 the offset is 5000000, so our sample at
    // 350 must be perf's at 5000350. A sample whose distance from the first differs lands on
    // another key and breaks the equality.
    const std::int64_t offset = static_cast<std::int64_t>(perf_first) - ours_first;
    std::map<sample_key_t, std::vector<std::uint64_t>> ours;
    for (const auto& [key, chain] : seen) {
        ours[{key.first, static_cast<std::uint64_t>(key.second + offset)}] = chain;
    }
    // Compares tids, times and chains at once. On failure it reports only that the maps differ,
    // without printing them.
    EXPECT_TRUE(ours == chains);

    // Per thread, as many records in its stream as perf prints samples.
    std::map<std::uint32_t, std::size_t> perf_per_tid;
    std::istringstream tids(read_text(recordings / "fork_exec.tids.txt"));
    // Reads pairs of tid and sample count until the text ends.
    for (std::uint32_t tid = 0, count = 0; tids >> tid >> count;) {
        perf_per_tid[tid] = count;
    }
    const auto model = analysis::db::read::read_applications_metadata(db);
    // The backtrace streams are keyed by utid while perf's counts are keyed by tid, so this map
    // links the two.
    std::map<std::uint64_t, std::uint32_t> tid_of_utid;
    std::map<std::string, std::uint32_t> pid_of_process;
    std::set<std::uint32_t> pids;
    for (const auto& [upid, process] : model.processes()) {
        // Processes sharing a name overwrite one another here, while the set of pids keeps each of
        // them.
        pid_of_process[std::string(process.name)] = process.pid;
        pids.insert(process.pid);
        for (const auto& [utid, thread] : process.threads) {
            tid_of_utid[static_cast<std::uint64_t>(utid)] = thread.tid;
        }
    }
    std::map<std::uint32_t, std::size_t> ours_per_tid;
    {
        const test::capture_db_files_t db_files(db);
        const auto reader = db_files.read(flags);
        const auto& contents = reader->contents();
        // The streams are reached from the root through the backtraces directory and then the
        // directory of VM 0, which holds one stream per utid.
        const auto top = test::find_child(contents.directories, ::vantor::db::db_root_id,
                                          ::vantor::db::db_key_of(::vantor::db::db_root_type_key_t::backtraces));
        const auto vm_directory = test::find_child(contents.directories, *top, ::vantor::db::db_key_of(vm_uid_t{0}));
        ASSERT_TRUE(vm_directory);
        ASSERT_TRUE(contents.streams.contains(*vm_directory));
        for (const auto& [utid, stream] : contents.streams.at(*vm_directory)) {
            // Checked before the lookup further down, where operator[] would add an unknown utid
            // with tid 0 and count its records for the wrong thread.
            ASSERT_TRUE(tid_of_utid.contains(utid)) << utid;
            for (auto cursor = reader->read_stream(stream); cursor.has_current(); cursor.advance()) {
                ::vantor::codec::capture_sample_record_t record;
                ::vantor::codec::read_capture_sample_record(
                    reader->read(cursor.current().offset, cursor.current().size), record);
                // A mismatch is reported but does not stop the loop, so the per-thread counts
                // still cover every record.
                EXPECT_EQ(record.classification, 0u);
                ++ours_per_tid[tid_of_utid[utid]];
            }
        }
    }
    // A tid present on one side only fails too, not just a differing count.
    EXPECT_EQ(ours_per_tid, perf_per_tid);
    EXPECT_EQ(pid_of_process["idle"], 0u);
    // The shell, the program it ran in the background and /bin/true.
    EXPECT_THAT(pids, ::testing::IsSupersetOf({25870u, 25872u, 25873u}));

    // The thread events, as many as perf shows.
    EXPECT_EQ(pass_two.thread_events, perf_thread_event_counts(read_text(recordings / "fork_exec.events.txt")));

    // perf's own LOST_SAMPLES records, stamped by the transcoder, are real
    // losses.
    bool lost_samples = false;
    for (const warning_t& warning : analysis::db::read::read_warnings_metadata(db)) {
        // The title is matched in full, so rewording the warning means changing this text too.
        lost_samples = lost_samples || warning.title == "Incomplete Capture (PERF_RECORD_LOST_SAMPLES)";
    }
    EXPECT_TRUE(lost_samples);

    // The XML check runs only where xmllint is installed; elsewhere it is skipped and the test can
    // still pass.
    if (shell("command -v xmllint").find("exit=0") != std::string::npos) {
        // Looks at the files directly in the database directory, not in its subdirectories.
        for (const auto& entry : std::filesystem::directory_iterator(db)) {
            if (entry.path().extension() == ".xml") {
                // Only the end of the output is compared, as the exit status comes last, after
                // anything xmllint prints. The quotes keep a path with spaces in one argument.
                EXPECT_THAT(shell("xmllint --noout '" + entry.path().string() + "'"), ::testing::EndsWith("exit=0\n"))
                    << entry.path();
            }
        }
    }
}

} // namespace
} // namespace vantor::ozqformat
