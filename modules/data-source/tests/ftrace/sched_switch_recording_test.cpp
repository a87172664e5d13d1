// Real sched_switch tracepoint samples from `perf record`: each sample's raw
// payload, read with the sched_switch format, must give the tasks and
// priorities that `perf script -F trace` prints for the same recording.

#include "data-source/ftrace/tracepoint_format.hpp"
#include "testing/perf_data_file.hpp"
#include "testing/perf_raw_samples.hpp"

#include "temporary_directory.hpp"

#include "fixture_bytes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <compare>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

namespace vantor::ds::ftrace {
namespace {

namespace fs = std::filesystem;

// Hides the two-level-up function of the same name inside this namespace, so the call in the body
// needs its ds:: prefix: unqualified lookup would stop at this function, which takes no argument.
fs::path fixture_directory()
{
    return ds::fixture_directory("ftrace");
}

// The fields that perf prints of a switch; prev_state is left out, as its
// text is a rendering of flags rather than a field.
struct task_switch_t {
    // Member order matters three times: it is the sort order, and both push_back calls below fill
    // the struct by position. A member added or moved here has to be matched in
    // perf_script_switches and our_switches.
    std::string prev_comm;
    std::int64_t prev_pid = 0;
    std::int64_t prev_prio = 0;
    std::string next_comm;
    std::int64_t next_pid = 0;
    std::int64_t next_prio = 0;

    // The defaulted <=> also brings a defaulted ==, so this one line serves both std::sort and the
    // vector comparison in expect_same_switches.
    friend auto operator<=>(const task_switch_t&, const task_switch_t&) = default;
    // GoogleTest uses this operator to print the lists when they differ; without it a failure
    // would show raw object bytes.
    friend std::ostream& operator<<(std::ostream& out, const task_switch_t& s)
    {
        return out << s.prev_comm << '/' << s.prev_pid << '/' << s.prev_prio << " ==> " << s.next_comm << '/'
                   << s.next_pid << '/' << s.next_prio;
    }
};

// The values between the fixed keys of a line, in order; names may hold
// blanks, colons and equals signs, so each key is searched after the previous
// value. Nothing when a key is missing.
std::optional<std::vector<std::string>> values_between_keys(std::string_view line,
                                                            std::span<const std::string_view> keys)
{
    std::vector<std::string> values;
    // Text before the first key is skipped. keys[0] is read unchecked, so the span must hold at
    // least one key.
    auto at = line.find(keys[0]);
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    at += keys[0].size();
    // Runs one step past the last key: step i ends the value of keys[i - 1], either at keys[i] or,
    // in the final step, after the last non-blank character. With the keys "a=" and " b=", the
    // line "x a=1 2 b=3 " gives "1 2" and "3".
    for (std::size_t i = 1; i <= keys.size(); ++i) {
        // The last key ends in "=", which is not a blank, so the end found for the last value
        // never lies before its start and an empty value gives an empty string.
        const auto next = i < keys.size() ? line.find(keys[i], at) : line.find_last_not_of(" \t\r") + 1;
        if (next == std::string_view::npos) {
            return std::nullopt;
        }
        values.emplace_back(line.substr(at, next - at));
        at = next + (i < keys.size() ? keys[i].size() : 0);
    }
    return values;
}

// Turns each line of perf's text into one switch, in line order. An empty line counts as a bad
// line too, as it holds no key.
std::vector<task_switch_t> perf_script_switches(const std::string& trace_text)
{
    // The leading blanks belong to the keys so that they do not end up in the value before them,
    // and " ==> next_comm=" takes the arrow out of the prev_state value in the same way.
    static constexpr std::string_view keys[] = {
        "prev_comm=", " prev_pid=", " prev_prio=", " prev_state=", " ==> next_comm=", " next_pid=", " next_prio="};
    std::vector<task_switch_t> switches;
    std::istringstream in(trace_text);
    for (std::string text; std::getline(in, text);) {
        const auto v = values_between_keys(text, keys);
        if (!v) {
            // Records the failure and goes on, so that one odd line does not hide the result for
            // the others.
            ADD_FAILURE() << "not a sched_switch line: " << text;
            continue;
        }
        const auto& f = *v;
        // f[3] is the prev_state text and is passed over. It still needs its key in the list, or
        // it would become part of prev_prio's value. std::stoll throws on a value that does not
        // begin with a number, which fails the running test.
        switches.push_back({f[0], std::stoll(f[1]), std::stoll(f[2]), f[4], std::stoll(f[5]), std::stoll(f[6])});
    }
    return switches;
}

// Reads the same six values from each sample's raw payload. The fields are looked up once by name,
// and the pointers point into format, which has to stay alive and unchanged during the loop.
std::vector<task_switch_t> our_switches(const std::vector<testing::perf_raw_sample_t>& samples,
                                        const tracepoint_format_t& format)
{
    const auto* prev_comm = find_field(format, "prev_comm");
    const auto* prev_pid = find_field(format, "prev_pid");
    const auto* prev_prio = find_field(format, "prev_prio");
    const auto* next_comm = find_field(format, "next_comm");
    const auto* next_pid = find_field(format, "next_pid");
    const auto* next_prio = find_field(format, "next_prio");
    // The ASSERT macros need a function that returns void, so the check is made twice: once to
    // record the failure and once to leave before a null pointer is used.
    EXPECT_TRUE(prev_comm && prev_pid && prev_prio && next_comm && next_pid && next_prio);
    if (!(prev_comm && prev_pid && prev_prio && next_comm && next_pid && next_prio)) {
        return {};
    }
    std::vector<task_switch_t> switches;
    for (const auto& sample : samples) {
        const auto& payload = sample.payload;
        switches.push_back({
            read_tracepoint_field_as_string(*prev_comm, payload).value_or("<none>"),
            read_tracepoint_field_as_int64(*prev_pid, payload, false).value_or(-999),
            read_tracepoint_field_as_int64(*prev_prio, payload, false).value_or(-999),
            read_tracepoint_field_as_string(*next_comm, payload).value_or("<none>"),
            read_tracepoint_field_as_int64(*next_pid, payload, false).value_or(-999),
            read_tracepoint_field_as_int64(*next_prio, payload, false).value_or(-999),
        });
    }
    return switches;
}

// All three arguments must belong together: format.id selects the samples from the recording, and
// the trace text must be perf's print of that same recording.
void expect_same_switches(const fs::path& recording, const std::string& format_text, const std::string& trace_text)
{
    const auto format = parse_tracepoint_format(format_text);
    auto expected = perf_script_switches(trace_text);
    auto ours = our_switches(testing::tracepoint_raw_samples(testing::read_perf_data(recording), format.id), format);
    // Two empty lists would compare equal, so a trace without a single switch must fail here.
    ASSERT_FALSE(expected.empty());
    // The file holds each CPU's buffer in turn; perf prints in time order.
    std::sort(expected.begin(), expected.end());
    // With both lists sorted, the comparison covers which switches occur and how often, duplicates
    // included, but not their order.
    std::sort(ours.begin(), ours.end());
    EXPECT_EQ(ours, expected);
}

// Needs neither perf nor root. The format text is committed beside the recording because
// tracepoint ids differ from kernel to kernel.
TEST(sched_switch_recording, committed_samples_read_as_perf_script_prints_them)
{
    const auto directory = fixture_directory();
    expect_same_switches(directory / "sched_switch.perf.data",
                         testing::read_text_file(directory / "events/sched/sched_switch/format"),
                         testing::read_text_file(directory / "sched_switch.trace.txt"));
}

// Does the same with switches recorded now on this machine. What the environment may refuse leads
// to a skip; once a recording exists, each later problem is a failure.
TEST(sched_switch_recording, a_live_recording_reads_as_perf_script_prints_it)
{
    const fs::path format_path = "/sys/kernel/tracing/events/sched/sched_switch/format";
    const auto format_text = testing::read_text_file(format_path);
    if (format_text.empty()) {
        GTEST_SKIP() << "the sched_switch format is not readable at " << format_path
                     << " (tracefs not mounted, or not root)";
    }
    const testing::temporary_directory_t directory;
    const auto data = directory / "sched_switch.data";
    const auto trace = directory / "sched_switch.txt";
    // Option -a records all CPUs while sleep runs, 50 ms, and -N leaves perf's build-id cache
    // alone.
    const std::string record =
        "perf record -q -N -e sched:sched_switch -a -o '" + data.string() + "' -- sleep 0.05 >/dev/null 2>&1";
    // The file is checked as well as the exit status, since the steps below need the recording
    // itself.
    if (std::system(record.c_str()) != 0 || !fs::exists(data)) {
        GTEST_SKIP() << "perf record -e sched:sched_switch -a was refused here (perf missing, not root, or "
                        "perf_event_paranoid)";
    }
    const std::string script = "perf script -F trace -i '" + data.string() + "' > '" + trace.string() + "' 2>/dev/null";
    ASSERT_EQ(std::system(script.c_str()), 0) << script;
    // Takes the format text read from the running kernel, not the committed one, because the
    // recording carries this kernel's event id.
    expect_same_switches(data, format_text, testing::read_text_file(trace));
}

} // namespace
} // namespace vantor::ds::ftrace
