// Real tracepoint recordings of `perf record`, transcoded with the kernel's
// format texts that perf saved beside them and generated into a database:
// every cpu_idle sample perf prints is one idle record of its CPU, online
// exactly when the CPU's idle stack says so, and every sched_switch sample is
// one context switch of its CPU to the thread perf names.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cam_capture_reader.hpp"
#include "core/codec/packed_int.hpp"
#include "generation_test_support.hpp"
#include "recording_support.hpp"
#include "temporary_directory.hpp"
#include "testing/perf2ozq.hpp"
#include "testing/shell_text.hpp"

namespace vantor::ozqformat::capture {
namespace {

namespace fs = std::filesystem;
using analysis::analysis_result_t;
using recording_support::shell;
using ::vantor::db::db_root_type_key_t;

// A recording transcoded into <directory>/capture and generated; the
// capture's captured.xml text and its database read back.
struct generated_recording_t {
    std::string captured_xml;
    std::optional<test::capture_reader_t> reader;
    std::map<std::uint64_t, std::uint32_t> tid_of_utid;
};

generated_recording_t generate(const fs::path& perf_data, const fs::path& directory)
{
    const analysis::capture_directory_t capture{directory / "capture"};
    const analysis_result_t code = test::generate_transcoded(perf_data, capture).second;
    EXPECT_EQ(code, analysis_result_t::success);

    generated_recording_t generated;
    generated.captured_xml = vantor::testing::read_text_file(capture.root / "captured.xml");
    if (code != analysis_result_t::success) {
        return generated;
    }
    generated.reader.emplace(test::capture_db_files_t(capture.db_directory()).read(test::all_features()));
    generated.tid_of_utid = test::tids_by_utid(capture.db_directory());
    return generated;
}

// perf script's standard output alone: it warns on its error stream.
std::string perf_script(const fs::path& perf_data, const std::string& fields)
{
    const std::string output =
        shell("perf script -i " + vantor::testing::shell_quoted(perf_data) + " -F " + fields + " 2>/dev/null");
    EXPECT_THAT(output, ::testing::EndsWith("exit=0\n"));
    return output.substr(0, output.rfind("exit="));
}

// The number after `name=` in a line of perf script's trace field, the
// first word of the line or one after a space.
std::optional<std::uint64_t> trace_field(const std::string& line, const std::string& name)
{
    const std::string spaced = " " + line;
    const auto at = spaced.find(" " + name + "=");
    if (at == std::string::npos) {
        return std::nullopt;
    }
    return std::stoull(spaced.substr(at + name.size() + 2));
}

// The CPU of a line that starts with perf script's "[003]".
std::optional<std::uint32_t> line_cpu(const std::string& line)
{
    const auto open = line.find('[');
    return open == std::string::npos ? std::nullopt : std::optional<std::uint32_t>(std::stoul(line.substr(open + 1)));
}

std::uint64_t next_packed(byte_span_t& rest)
{
    return ::vantor::codec::consume_packed_int<std::uint64_t>(rest);
}

// Per CPU: the online flag of each cpu_idle sample in perf's order, by the
// idle stack of that CPU (an entered state pushes, the exit state pops; the
// CPU is online while the stack is empty or its top is state 0).
std::map<std::uint32_t, std::vector<bool>> expected_idle(const std::string& script)
{
    std::map<std::uint32_t, std::vector<bool>> flags;
    std::map<std::uint32_t, std::vector<bool>> stacks;
    std::istringstream in(script);
    for (std::string line; std::getline(in, line);) {
        const auto state = trace_field(line, "state");
        const auto cpu = trace_field(line, "cpu_id");
        if (!state || !cpu) {
            continue;
        }
        std::vector<bool>& stack = stacks[static_cast<std::uint32_t>(*cpu)];
        if (*state == 0xFFFFFFFF) {
            if (!stack.empty()) {
                stack.pop_back();
            }
            flags[static_cast<std::uint32_t>(*cpu)].push_back(stack.empty() || stack.back());
        } else {
            stack.push_back(*state == 0);
            flags[static_cast<std::uint32_t>(*cpu)].push_back(*state == 0);
        }
    }
    return flags;
}

std::map<std::uint32_t, std::vector<bool>> database_idle(const generated_recording_t& generated)
{
    std::map<std::uint32_t, std::vector<bool>> flags;
    const test::capture_reader_t& reader = *generated.reader;
    const auto& contents = reader.reader().contents();
    const auto root = test::find_child(contents.directories, ::vantor::db::db_root_id,
                                       ::vantor::db::db_key_of(db_root_type_key_t::cpu_idle));
    const auto stream =
        root ? test::find_child(contents.streams, *root, ::vantor::db::db_key_of(test::vm0)) : std::nullopt;
    if (!stream) {
        return flags;
    }
    for (const auto& row : reader.stream_rows(*stream)) {
        byte_span_t rest = row.bytes;
        const auto core = static_cast<std::uint32_t>(next_packed(rest));
        EXPECT_EQ(rest.size(), 1u);
        flags[core].push_back(!rest.empty() && rest.front() != 0);
    }
    return flags;
}

// Per CPU: the tid each switch brings in, in perf's order, after the task
// the CPU's first sample left (the capture learns a CPU's running task from
// its first sample).
std::map<std::uint32_t, std::vector<std::uint32_t>> expected_switches(const std::string& script)
{
    std::map<std::uint32_t, std::vector<std::uint32_t>> tids;
    std::istringstream in(script);
    for (std::string line; std::getline(in, line);) {
        const auto cpu = line_cpu(line);
        const auto prev = trace_field(line, "prev_pid");
        const auto next = trace_field(line, "next_pid");
        if (!cpu || !prev || !next) {
            continue;
        }
        std::vector<std::uint32_t>& sequence = tids[*cpu];
        if (sequence.empty()) {
            sequence.push_back(static_cast<std::uint32_t>(*prev));
        }
        sequence.push_back(static_cast<std::uint32_t>(*next));
    }
    return tids;
}

// Per CPU: the tid of each switch's incoming thread. A thread that perf
// never wrote a COMM record for has no process, and the database's metadata
// lists no such thread: it takes the tid perf prints at its first switch,
// which must be no listed thread's, and every later switch of it must agree.
std::map<std::uint32_t, std::vector<std::uint32_t>>
database_switches(const generated_recording_t& generated,
                  const std::map<std::uint32_t, std::vector<std::uint32_t>>& expected)
{
    std::map<std::uint32_t, std::vector<std::uint32_t>> tids;
    std::map<std::uint64_t, std::uint32_t> tid_of_utid = generated.tid_of_utid;
    std::set<std::uint32_t> listed;
    for (const auto& [utid, tid] : tid_of_utid) {
        listed.insert(tid);
    }
    const test::capture_reader_t& reader = *generated.reader;
    for (const auto& row : reader.stream_rows(reader.vm_stream(db_root_type_key_t::scheduler))) {
        byte_span_t rest = row.bytes;
        if (rest.empty() || rest.front() != 0) {
            continue; // a thread's end
        }
        rest = rest.subspan(1);
        const auto cpu = static_cast<std::uint32_t>(next_packed(rest));
        const std::uint64_t utid = next_packed(rest);
        std::vector<std::uint32_t>& sequence = tids[cpu];
        auto tid = tid_of_utid.find(utid);
        if (tid == tid_of_utid.end()) {
            const auto perfs = expected.find(cpu);
            const bool placed = perfs != expected.end() && sequence.size() < perfs->second.size() &&
                                !listed.contains(perfs->second[sequence.size()]);
            tid = tid_of_utid.emplace(utid, placed ? perfs->second[sequence.size()] : ~std::uint32_t{0}).first;
        }
        sequence.push_back(tid->second);
    }
    return tids;
}

std::size_t total(const auto& per_cpu)
{
    std::size_t count = 0;
    for (const auto& [cpu, sequence] : per_cpu) {
        count += sequence.size();
    }
    return count;
}

// Why perf cannot record here, or empty.
std::string record_system_wide(const std::string& event, const fs::path& perf_data, const char* seconds = "0.2")
{
    if (shell("command -v perf").find("exit=0") == std::string::npos) {
        return "perf is not installed";
    }
    const std::string recorded = shell("perf record -q -N -a -e " + event + " -o " +
                                       vantor::testing::shell_quoted(perf_data) + " -- sleep " + seconds);
    if (recorded.find("exit=0") == std::string::npos || !fs::exists(perf_data) || fs::file_size(perf_data) == 0) {
        return "perf may not record " + event + " here: " + recorded;
    }
    return {};
}

fs::path ftrace_fixtures()
{
    const char* source = std::getenv("VANTOR_SOURCE_DIR");
    EXPECT_NE(source, nullptr) << "VANTOR_SOURCE_DIR is not set";
    return fs::path(source != nullptr ? source : ".") / "modules/data-source/tests/fixtures/ftrace";
}

// Recorded without task records: idle events need none.
TEST(tracepoint_recording, committed_cpu_idle_recording_gives_one_idle_record_per_sample)
{
    vantor::testing::temporary_directory_t directory;
    const auto expected = expected_idle(vantor::testing::read_text_file(ftrace_fixtures() / "cpu_idle.trace.txt"));
    ASSERT_GT(total(expected), 100u);
    const generated_recording_t generated = generate(ftrace_fixtures() / "cpu_idle.perf.data", directory.path());
    ASSERT_TRUE(generated.reader);
    EXPECT_THAT(generated.captured_xml, ::testing::HasSubstr("counter=\"power:cpu_idle\""));
    EXPECT_EQ(database_idle(generated), expected);
}

TEST(tracepoint_recording, committed_sched_switch_recording_gives_perfs_switches)
{
    const fs::path fixtures = ftrace_fixtures();
    vantor::testing::temporary_directory_t directory;
    const generated_recording_t generated = generate(fixtures / "sched_switch.perf.data", directory.path());
    ASSERT_TRUE(generated.reader);
    EXPECT_THAT(generated.captured_xml, ::testing::HasSubstr("counter=\"sched:sched_switch\""));

    // The committed script has no CPU column: the tids brought in, counted.
    std::map<std::uint32_t, std::size_t> expected;
    std::size_t switches = 0;
    std::istringstream in(vantor::testing::read_text_file(fixtures / "sched_switch.trace.txt"));
    for (std::string line; std::getline(in, line);) {
        if (const auto next = trace_field(line, "next_pid")) {
            ++expected[static_cast<std::uint32_t>(*next)];
            ++switches;
        }
    }
    ASSERT_GT(switches, 0u);
    const auto database = database_switches(generated, {});
    std::map<std::uint32_t, std::size_t> brought_in;
    for (const auto& [cpu, tids] : database) {
        // Each CPU's first record is the task its first sample left.
        for (std::size_t i = 1; i < tids.size(); ++i) {
            ++brought_in[tids[i]];
        }
    }
    EXPECT_EQ(total(database), switches + database.size());
    EXPECT_EQ(brought_in, expected);
}

TEST(tracepoint_recording, live_cpu_idle_recording_gives_one_idle_record_per_sample)
{
    vantor::testing::temporary_directory_t directory;
    const fs::path data = directory.path() / "idle.data";
    if (const std::string refused = record_system_wide("power:cpu_idle", data, "0.5"); !refused.empty()) {
        GTEST_SKIP() << refused;
    }
    const auto expected = expected_idle(perf_script(data, "trace"));
    const generated_recording_t generated = generate(data, directory.path());
    ASSERT_TRUE(generated.reader);
    EXPECT_THAT(generated.captured_xml, ::testing::HasSubstr("counter=\"power:cpu_idle\""));
    EXPECT_EQ(database_idle(generated), expected);
    if (total(expected) == 0) {
        GTEST_SKIP() << "no CPU went idle while perf recorded (a busy machine)";
    }
}

TEST(tracepoint_recording, live_sched_switch_recording_gives_perfs_switches_per_cpu)
{
    vantor::testing::temporary_directory_t directory;
    const fs::path data = directory.path() / "switch.data";
    if (const std::string refused = record_system_wide("sched:sched_switch", data); !refused.empty()) {
        GTEST_SKIP() << refused;
    }
    const auto expected = expected_switches(perf_script(data, "cpu,trace"));
    const generated_recording_t generated = generate(data, directory.path());
    ASSERT_TRUE(generated.reader);
    EXPECT_GT(total(expected), 0u);
    EXPECT_EQ(database_switches(generated, expected), expected);
}

} // namespace
} // namespace vantor::ozqformat::capture
