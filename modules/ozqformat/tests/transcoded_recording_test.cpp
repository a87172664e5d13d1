// Real recordings of `perf record`, turned into ozq captures by the
// transcoder and run through pass one: every sample perf prints must be in
// exactly one replayed run, with its thread and time, and every run's bounds
// must be the times perf prints.

#include <unistd.h>

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <boost/regex.hpp>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "data-source/perf/codec/perf_record_word_reader.hpp"
#include "data-source/perf/codec/sample_id_extractor.hpp"
#include "data-source/perf/perf_abi.hpp"
#include "ozqformat/capture/data_mapping_set.hpp"
#include "ozqformat/capture/generate_db_perf_protocol.hpp"
#include "ozqformat/codec/frame_readers.hpp"
#include "ozqformat/xml/captured_xml.hpp"
#include "pass_one_test_support.hpp"
#include "recording_support.hpp"
#include "testing/perf2ozq.hpp"
#include "testing/shell_text.hpp"

namespace vantor::ozqformat {
namespace {

using namespace ds::perf;
using capture::clock_source_t;
using codec::frame_iterator_t;
using pass_one::frame_reload_item_t;
using recording_support::recordings_directory;
using recording_support::shell;

// "tid time" of one sample.
using sample_t = std::pair<std::uint32_t, std::uint64_t>;

// The sample lines of `perf script -F tid,time,event[,...] --ns`.
std::multiset<sample_t> perf_script_samples(const std::string& text)
{
    // Thread, seconds, exactly nine decimals, then the event's name with its colon. Times printed
    // without --ns have fewer decimals and would not match. Other lines, such as call chain
    // addresses or the shell helper's exit line, are passed over.
    static const boost::regex line(R"(^\s*(\d+)\s+(\d+)\.(\d{9}):\s+\S+:)");
    std::multiset<sample_t> samples;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        boost::smatch match;
        if (boost::regex_search(l, match, line)) {
            // The fraction is already whole nanoseconds because it has nine digits: "12.000000345"
            // gives 12'000'000'345. Leading zeros do no harm, as stoull reads base 10 by default.
            samples.emplace(std::stoul(match[1]), std::stoull(match[2]) * 1'000'000'000 + std::stoull(match[3]));
        }
    }
    return samples;
}

std::string read_text(const std::filesystem::path& path)
{
    // A file that cannot be opened reads as empty text, so callers must check that they got
    // samples.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One perf record of a run as we read it back.
struct run_record_t {
    std::uint32_t type = 0;
    // Filled in for samples only.
    std::uint32_t tid = 0;
    std::uint64_t time = 0; // 0: none
};

// The records of a run's bytes, read with the perf record codec.
std::vector<run_record_t> decode_run(std::span<const std::uint8_t> bytes, const state::perf_state_tracker_t& attributes)
{
    // One cursor runs through the whole run: a header word, then the record's words through a
    // reader that advances the same cursor. Each branch must therefore use up its record, or the
    // next header would be read from the middle of this one.
    std::vector<run_record_t> records;
    frame_iterator_t it(bytes);
    while (it.remaining() > 0) {
        // Unsigned, so that the shift for the size brings in zeros even when the top bit is set.
        const auto header = static_cast<std::uint64_t>(codec::read_packed_int(perf_record_value_label, it));
        run_record_t record;
        // The low 32 bits are the type, the next 16 perf's misc flags, which are dropped here, and
        // the top 16 the size.
        record.type = static_cast<std::uint32_t>(header);
        const std::uint64_t size = header >> 48;
        // Bytes rounded up to whole 8-byte words: 20 bytes give (20 + 7) / 8 = 3 words, as do 24.
        // The size is taken as that of the words after the header, so nothing is subtracted for
        // it.
        perf_record_word_reader_t<frame_iterator_t> reader(it, (size + 7) / 8);
        if (record.type == static_cast<std::uint32_t>(perf_record_type_t::sample)) {
            // A sample's layout depends on its event's attribute, and the attribute is found by
            // the id in the sample. Until then only these bits can say where the id is.
            const std::uint64_t common = attributes.id_bits;
            std::uint64_t id = 0;
            if ((common & perf_sample_identifier) != 0) {
                // IDENTIFIER puts the id first, whatever else the sample holds. It is consumed
                // here, so the reader stands at the IP afterwards.
                id = reader.read_word();
            }
            const perf_event_attr_t* attr = nullptr;
            if ((common & perf_sample_id) != 0 && (common & perf_sample_identifier) == 0) {
                // Find the id past IP, TID, TIME and ADDR on a copy of the cursor.
                frame_iterator_t copy = it;
                // Only the copy moves. The real reader has to stay at the first word, because the
                // fields skipped here are read again below once the attribute is known.
                perf_record_word_reader_t<frame_iterator_t> ahead(copy, reader.words_left());
                // In the order perf writes them, one word for each bit that is set. With IP, TID
                // and TIME set but not ADDR, three words are skipped and the fourth is the id.
                for (const std::uint64_t bit : {perf_sample_ip, perf_sample_tid, perf_sample_time, perf_sample_addr}) {
                    if ((common & bit) != 0) {
                        ahead.read_word();
                    }
                }
                id = ahead.read_word();
            }
            // With neither id bit set, the lookup is made with id 0.
            attr = attribute_for_id(attributes, id);
            EXPECT_NE(attr, nullptr);
            // Without an attribute no field is read: the failure is reported above, the record
            // keeps thread 0 and time 0, and decoding goes on with the next record.
            const std::uint64_t st = attr != nullptr ? attr->sample_type : 0;
            if ((st & perf_sample_ip) != 0) {
                reader.read_word();
            }
            if ((st & perf_sample_tid) != 0) {
                // The word holds the process id in its low half and the thread id in its high
                // half.
                record.tid = static_cast<std::uint32_t>(reader.read_word() >> 32);
            }
            if ((st & perf_sample_time) != 0) {
                record.time = reader.read_word();
            }
            // Whatever follows the time, such as an address, a CPU or a call chain, is not needed,
            // but the cursor must get past it.
            reader.skip_rest();
        } else if (record.type == static_cast<std::uint32_t>(perf_record_type_t::throttle) ||
                   record.type == static_cast<std::uint32_t>(perf_record_type_t::unthrottle)) {
            // The time is the first word of these two records, so the trailer is not needed for
            // it.
            record.time = reader.read_word();
            reader.skip_rest();
        } else if (record.type == static_cast<std::uint32_t>(perf_record_type_t::fork) ||
                   record.type == static_cast<std::uint32_t>(perf_record_type_t::exit)) {
            // Their own time, the task event's, which may precede the
            // trailer's (the time the record was written).
            reader.read_word();
            // The first two words are pairs of process ids and thread ids, each with the parent's;
            // the time is the third.
            reader.read_word();
            record.time = reader.read_word();
            reader.skip_rest();
        } else if (record.type >= 1 && record.type <= 15) {
            // The remaining kernel records carry their time only in the sample id trailer at their
            // end. The extractor is given the reader itself and has to use up the record, since no
            // skip_rest follows.
            record.time = extract_sample_id(attributes.id_bits, attributes, reader).time;
        } else {
            // No time is looked for in any other type. It stays 0, which makes the whole run count
            // as untimed in the checks below.
            reader.skip_rest();
        }
        records.push_back(record);
    }
    return records;
}

struct pass_one_result_t {
    std::multiset<sample_t> samples; // of the replayed runs
    // What the driver threw, as text; empty when it ran through.
    std::string failure;
    std::size_t unknown_sample_times = 0; // samples of indexed runs at times perf did not print
};

// A pass two that decodes the runs it is handed and checks their times and
// order.
struct recording_pass_two_t {
    // The caller's result, which is how the samples get out of the driver: the call itself returns
    // only a status.
    pass_one_result_t& result;
    // The transcoder's monotonic time, on the same clock as the raw times in records; it is
    // subtracted to get deltas.
    std::uint64_t monotonic_time;

    template <typename files_t>
    analysis::analysis_result_t
    operator()(const std::filesystem::path&, std::string_view, capture::ozqformat_progress_monitor_t&,
               const cancellation_view_t&, const capture::detail::capture_xml_properties_t&, files_t& data_files,
               state::per_vm_state_trackers_t& vm, const capture::timestamp_mapper_t& mapper,
               capture::detail::single_vm_spe_target_description_mapper_t&, const capture::spe_timestamp_mapper_t&,
               std::vector<frame_reload_item_t>&& reload_list, state::aux_chunks_t&&, state::aux_ranges_t&&,
               pass_one::mapped_aux_markers_t&&, pass_one::external_frame_lists_t&&,
               capture::perfprotocol::core_cluster_map_t&&, const std::optional<pass_one::first_summary_t>&,
               const pass_one::summary_attributes_t&, const pass_one::metadata_records_t&, const std::set<vm_uid_t>&,
               const db::dbgen_feature_flags_t&)
    {
        // Per device, in file order: the time each run must get, the
        // running minimum of its own and every later run's earliest.
        std::map<std::uint32_t, std::vector<std::pair<const frame_reload_item_t*, std::int64_t>>> by_device;
        // Other kinds hold no perf records to decode, but they still take part in the order check
        // at the end.
        for (const frame_reload_item_t& item : reload_list) {
            if (item.kind != pass_one::frame_reload_kind_t::perf_record_run) {
                continue;
            }
            // The address of a reload item covers just the run's records, so the bytes can be
            // decoded from their start.
            const auto bytes = data_files.slice(item.frame_address.file_index, item.frame_address.frame_offset,
                                                item.frame_address.frame_length);
            // The neutral value for a minimum: a run without records would not lower the time of
            // the runs before it.
            std::int64_t earliest = std::numeric_limits<std::int64_t>::max();
            // With a monotonic time of 1000 and a capture start 200 after it, records at 1500 and
            // 1300 give 300 and 100, and the run's earliest is 100. An untimed record gives -1,
            // which is below the time of any record from the capture start on.
            for (const run_record_t& record : decode_run(bytes, vm.perf_state)) {
                if (record.type == static_cast<std::uint32_t>(perf_record_type_t::sample)) {
                    // Collected over all runs and kept with duplicates, so a sample handed over in
                    // two runs would show up as one too many.
                    result.samples.emplace(record.tid, record.time);
                }
                // After the summary's monotonic time, less the capture start
                // (the earliest time indexed; the transcoder's monotonic time
                // also counts records pass one does not index).
                earliest =
                    std::min(earliest, record.time == 0 ? std::int64_t{-1}
                                                        : static_cast<std::int64_t>(record.time - monotonic_time) -
                                                              mapper.info().earliest_monotonic_delta);
            }
            // The pointer stays valid because the list is not changed before the checks below.
            by_device[item.device].emplace_back(&item, earliest);
        }
        for (auto& [device, runs] : by_device) {
            // The list comes in replay order; the running minimum needs the order in the file.
            std::sort(runs.begin(), runs.end(),
                      [](const auto& a, const auto& b) { return a.first->frame_address < b.first->frame_address; });
            std::int64_t running = std::numeric_limits<std::int64_t>::max();
            // Walked from the last run to the first. Runs whose earliest times are 100, 50 and 80
            // in file order must get 50, 50 and 80: a run may not be replayed later than one that
            // follows it on its device. A -1 likewise carries over to every earlier run of the
            // device.
            for (auto it = runs.rbegin(); it != runs.rend(); ++it) {
                running = std::min(running, it->second);
                EXPECT_EQ(it->first->time, running);
            }
        }
        // Records perf stamped with no time come first of all.
        bool timed_seen = false;
        // Checked over the list as handed over, all devices and kinds together: once a time of 0
        // or more has appeared, no negative one may follow.
        for (const frame_reload_item_t& item : reload_list) {
            if (item.time >= 0) {
                timed_seen = true;
            } else {
                EXPECT_FALSE(timed_seen);
            }
        }
        return analysis::analysis_result_t::success;
    }
};

// Checks the runs of the frame index against the times perf printed, then
// runs the driver and checks what it hands pass two.
pass_one_result_t check_capture(const std::filesystem::path& capture, const std::multiset<sample_t>& perf_samples,
                                std::uint64_t monotonic_time)
{
    pass_one_result_t result;
    // Only the protocol and the core count are taken over from the XML; the other properties keep
    // their defaults.
    const xml::captured_xml_t captured = xml::load_captured_xml(capture / "captured.xml");
    capture::detail::capture_xml_properties_t properties;
    properties.protocol = captured.protocol;
    properties.core_count = captured.target.cores;
    capture::data_mapping_set_t files(capture);

    // Times alone, without threads, as they serve only to tell whether perf printed a sample at
    // that time.
    std::set<std::uint64_t> perf_times;
    for (const sample_t& sample : perf_samples) {
        perf_times.insert(sample.second);
    }

    // The runs as pass one indexed them.
    {
        // This state is for the index checks only and ends with the block. The driver below reads
        // the same files anew and builds its own.
        pass_one::vm_event_consumer_and_state_t state(properties);
        const auto file = files.get_mapping(0);
        // The whole file is read before any run is decoded, so the attributes that decode_run
        // looks up are all known by then.
        testing::decode_file(state, file);
        // at() throws if nothing was indexed for VM 0, so a capture without runs cannot pass
        // unnoticed.
        for (const auto& [device, runs] : state.frame_index.record_entries.at(vm_uid_t{0})) {
            for (const state::record_entry_t& run : runs) {
                // Here the run lies inside a frame, so its offset within the frame is added to the
                // frame's own.
                const auto records = decode_run(
                    file.subspan(run.frame_address.frame_offset + run.records_offset_in_frame, run.records_length),
                    state.vm.perf_state);
                EXPECT_EQ(records.size(), run.record_count);
                // One record without a time is enough to make the run untimed. Such records are
                // left out of both bounds, as a 0 would otherwise always win as the earliest.
                bool untimed = false;
                std::uint64_t earliest = ~std::uint64_t{0};
                std::uint64_t latest = 0;
                for (const run_record_t& record : records) {
                    untimed = untimed || record.time == 0;
                    if (record.time != 0) {
                        earliest = std::min(earliest, record.time);
                        latest = std::max(latest, record.time);
                    }
                }
                // perf's clock as it is; the monotonic clock as a delta
                // after the summary's monotonic time.
                const auto stored = [&](std::uint64_t time) {
                    // The clock is taken from the latest bound because the earliest has none in an
                    // untimed run. With a monotonic time of 1000, a record at 1500 is stored as
                    // 500 under delta and as 1500 under perf.
                    return run.latest.clock_source == clock_source_t::delta ? time - monotonic_time : time;
                };
                if (untimed) {
                    // The missing time could be earlier than all the others, so the run has no
                    // lower bound, even if its other records have times.
                    EXPECT_EQ(run.earliest.clock_source, clock_source_t::none);
                } else {
                    EXPECT_EQ(run.earliest.value, stored(earliest));
                }
                // Still 0 when no record of the run has a time; there is no upper bound to compare
                // then.
                if (latest != 0) {
                    EXPECT_EQ(run.latest.value, stored(latest));
                    EXPECT_TRUE(run.latest.clock_source == clock_source_t::perf ||
                                run.latest.clock_source == clock_source_t::delta);
                }
                // Bounds that are samples' times are times perf printed.
                for (const run_record_t& record : records) {
                    if (record.type == static_cast<std::uint32_t>(perf_record_type_t::sample)) {
                        // Counted and not failed on the spot: check_recording wants none for a
                        // recording of one workload, but allows a few for a system-wide one.
                        result.unknown_sample_times += perf_times.contains(record.time) ? 0 : 1;
                    }
                }
            }
        }
    }

    // The driver: the runs it hands over, decoded again.
    recording_pass_two_t pass_two{result, monotonic_time};
    testing::recording_step_monitor_t progress;
    cancellation_predicate_t cancellation;
    const db::dbgen_feature_flags_t flags(false, false, false, true, false);
    // An exception becomes text in the result, and the caller decides on it. Pass two has by then
    // added its samples to the same result, through its reference.
    result.failure = testing::failure_of([&] {
        capture::perfprotocol::detail::generate_db_perf_protocol(pass_two, capture, "analyze_capture", progress,
                                                                 cancellation, properties, files, flags);
    });
    return result;
}

// Compared before the full multisets in check_recording: on a mismatch the counts show which
// thread lost or gained samples, which the plain true-or-false comparison does not.
std::map<std::uint32_t, std::size_t> per_tid(const std::multiset<sample_t>& samples)
{
    std::map<std::uint32_t, std::size_t> counts;
    for (const sample_t& sample : samples) {
        ++counts[sample.first];
    }
    return counts;
}

// Owns a new directory under /tmp and removes it with all its contents when it goes out of scope,
// also when a failed assertion leaves the test early.
class temporary_capture_t {
public:
    temporary_capture_t()
    {
        // A writable array, since mkdtemp replaces the X's in place.
        char pattern[] = "/tmp/vantor-perf2ozq-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = pattern;
    }
    ~temporary_capture_t()
    {
        // The overload with an error code does not throw for file system errors, as a destructor
        // must not; a failed removal is ignored.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Every sample perf prints is replayed once, with its thread and time. Of a
// system-wide recording made while the machine is busy, perf script now and
// then leaves out a sample the file holds (perf script -D lists it): there
// perf's samples must be among ours, and only a few may be ours alone.
void check_recording(const std::filesystem::path& data, const std::multiset<sample_t>& perf_samples,
                     bool system_wide = false)
{
    temporary_capture_t directory;
    const auto capture = directory.path() / "capture";
    const vantor::testing::perf2ozq_result_t transcoded = vantor::testing::transcode_perf_data(data, capture);
    // The transcoder's own finding must agree with the caller, whose flag selects the comparison
    // below.
    EXPECT_EQ(transcoded.system_wide, system_wide);
    const pass_one_result_t result = check_capture(capture, perf_samples, transcoded.monotonic_time);
    // Leaves the function: if the driver threw, the samples may be incomplete and the comparisons
    // below would only add noise.
    ASSERT_EQ(result.failure, "");
    // First against the transcoder's count, which does not depend on what perf script prints.
    EXPECT_EQ(result.samples.size(), transcoded.samples);
    if (!system_wide) {
        EXPECT_EQ(transcoded.samples, perf_samples.size());
        EXPECT_EQ(result.unknown_sample_times, 0u);
        EXPECT_EQ(per_tid(result.samples), per_tid(perf_samples));
        EXPECT_TRUE(result.samples == perf_samples);
        return;
    }
    // Both multisets are sorted, as set_difference needs, and duplicates count: a sample we hold
    // twice and perf prints once leaves one here.
    std::multiset<sample_t> ours_alone;
    std::set_difference(result.samples.begin(), result.samples.end(), perf_samples.begin(), perf_samples.end(),
                        std::inserter(ours_alone, ours_alone.end()));
    EXPECT_TRUE(std::includes(result.samples.begin(), result.samples.end(), perf_samples.begin(), perf_samples.end()));
    EXPECT_EQ(result.samples.size(), perf_samples.size() + ours_alone.size());
    // One in a thousand, but at least two: 5000 samples allow 5, while 1500 would allow only 1 and
    // so get 2.
    EXPECT_LE(ours_alone.size(), std::max<std::size_t>(2, perf_samples.size() / 1000));
    // Each extra sample must be at a time perf did not print. One at a printed time but with
    // another thread would be in ours_alone without being counted as unknown, and the two numbers
    // would differ.
    EXPECT_EQ(result.unknown_sample_times, ours_alone.size());
}

TEST(transcoded_recording, committed_recordings_replay_every_sample_once)
{
    for (const char* name : {"threads", "default", "sample_cpu", "identifier", "monotonic"}) {
        SCOPED_TRACE(name);
        const auto directory = recordings_directory();
        // Some recordings have a samples text, the others an ip text. Both go through the same
        // parser, which passes over lines that are not samples.
        const std::string text = std::filesystem::exists(directory / (std::string(name) + ".samples.txt"))
                                     ? read_text(directory / (std::string(name) + ".samples.txt"))
                                     : read_text(directory / (std::string(name) + ".ip.txt"));
        const std::multiset<sample_t> samples = perf_script_samples(text);
        // An unreadable text would give no samples; stop here before comparing against nothing.
        ASSERT_FALSE(samples.empty());
        check_recording(directory / (std::string(name) + ".data"), samples);
    }
}

TEST(transcoded_recording, captured_xml_and_summary_of_a_recording)
{
    temporary_capture_t directory;
    const auto capture = directory.path() / "capture";
    // The README serves as a file to be copied into the capture's images directory, which is
    // checked below.
    const auto result = vantor::testing::transcode_perf_data(recordings_directory() / "sample_cpu.data", capture,
                                                             {{recordings_directory() / "README.md"}, 4096});
    const xml::captured_xml_t captured = xml::load_captured_xml(capture / "captured.xml");
    EXPECT_EQ(captured.protocol.type, xml::capture_protocol_type_t::perf);
    EXPECT_EQ(captured.protocol.protocol, 965u);
    // Stops the test on another count, as the two elements are accessed next.
    ASSERT_EQ(captured.counters.size(), 2u);
    EXPECT_EQ(captured.counters[0].common.counter_name, "cpu-clock");
    EXPECT_EQ(captured.counters[1].common.counter_name, "task-clock");
    EXPECT_TRUE(std::filesystem::exists(capture / "images" / "README.md"));
    EXPECT_GT(result.records_per_cpu.size(), 0u);

    capture::detail::capture_xml_properties_t properties = testing::perf_properties();
    // Only the indexing of pass one is run here, without the driver, so that its state can be
    // looked at directly.
    pass_one::vm_event_consumer_and_state_t state(properties);
    capture::data_mapping_set_t files(capture);
    testing::decode_file(state, files.get_mapping(0));
    // The summary holds the time signed, the transcoder unsigned, hence the cast.
    EXPECT_EQ(state.capture_tables.first_summary->monotonic_time, static_cast<std::int64_t>(result.monotonic_time));
    EXPECT_TRUE(state.capture_tables.not_system_wide_vms.contains(vm_uid_t{0}));
    EXPECT_TRUE(state.vm.kernel_version.valid);
    // One attribute for each of the two counters; with two events the samples need ids to find
    // theirs, so the id map must be filled.
    EXPECT_EQ(state.vm.perf_state.attributes.size(), 2u);
    EXPECT_FALSE(state.vm.perf_state.key_for_id.empty());

    // The option counts alone or in a group such as "-ag". It does not count after "--", where it
    // belongs to the workload, nor does the letter a inside the value attached to "-e".
    EXPECT_TRUE(vantor::testing::is_system_wide_command_line({"perf", "record", "-a", "--", "x"}));
    EXPECT_TRUE(vantor::testing::is_system_wide_command_line({"perf", "record", "-ag", "sleep"}));
    EXPECT_FALSE(vantor::testing::is_system_wide_command_line({"perf", "record", "-e", "task-clock", "--", "-a"}));
    EXPECT_FALSE(vantor::testing::is_system_wide_command_line({"perf", "record", "-etask-clock"}));
}

// Live recordings of the workload in each form perf records on these
// machines; skipped where perf may not record.
TEST(transcoded_recording, live_recordings_in_every_form)
{
    if (shell("command -v perf").find("exit=0") == std::string::npos) {
        GTEST_SKIP() << "perf is not installed";
    }
    struct form_t {
        const char* name;
        const char* options;
        // Selects the looser comparison in check_recording, and must match what the transcoder
        // finds.
        bool system_wide;
    };
    const form_t forms[] = {
        {"one event with call chains", "-e cpu-clock -g", false},
        {"two events: ids", "-e cpu-clock,task-clock", false},
        {"every CPU: a dummy event, IDENTIFIER and CPU", "-a -e cpu-clock", true},
        {"the monotonic clock", "-k CLOCK_MONOTONIC -e cpu-clock --sample-cpu", false},
    };
    // Recorded side by side: perf's own start-up is most of the time.
    temporary_capture_t directory;
    std::string command;
    for (std::size_t i = 0; i < std::size(forms); ++i) {
        // Each command ends in "&", so all run at once, each into a file named by its index. The
        // period of 1'000'000 is 1 ms for these clock events, which count nanoseconds.
        command += "perf record -q -N -o " +
                   vantor::testing::shell_quoted(directory.path() / (std::to_string(i) + ".data")) + " -c 1000000 " +
                   forms[i].options + " -- " + vantor::testing::shell_quoted(std::string(VANTOR_BUSY_THREADS)) +
                   " 4 20 & ";
    }
    // A plain "wait" succeeds even if one of the recordings failed, so its status says nothing;
    // the files are looked at below instead.
    const std::string recorded = shell(command + "wait");
    for (std::size_t i = 0; i < std::size(forms); ++i) {
        SCOPED_TRACE(forms[i].name);
        const auto data = directory.path() / (std::to_string(i) + ".data");
        if (!std::filesystem::exists(data) || std::filesystem::file_size(data) == 0) {
            // Ends the whole test, so the forms after a refused one are not checked either.
            GTEST_SKIP() << "perf record was refused: " << recorded;
        }
        // The fields and --ns must fit the pattern in perf_script_samples, which wants nine
        // decimals.
        const std::string script = shell("perf script -i " + data.string() + " -F tid,time,event --ns");
        ASSERT_NE(script.find("exit=0"), std::string::npos) << script;
        check_recording(data, perf_script_samples(script), forms[i].system_wide);
    }
}

} // namespace
} // namespace vantor::ozqformat
