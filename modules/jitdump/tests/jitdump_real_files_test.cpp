/*
 * Checks the jitdump parser against files that a real node run produces, with two outside judges.
 * The first test sets the parsed map beside counts taken from the same file by a short Python
 * script. The second sets the names perf gives its samples beside those the map's lookup gives for
 * the same pid, time and address. Both get their dump from run_node_with_perf_prof, and both skip
 * when a command they need is absent.
 */
#include <gtest/gtest.h>

#include <map>
// GCC 12 warns inside its own <regex> (a std::function member of the matcher
// state) when instantiated with sanitizers at -O1.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#include <sstream>

#include "jitdump_test_support.hpp"
#include "node_jitdump.hpp"

namespace vantor::jitdump {
namespace {

using namespace testing;

// An independent reader of the file, in another language: the header's
// version and machine, the record kinds seen, and the number of loads.
constexpr const char* python_counter = R"(
import struct, sys
data = open(sys.argv[1], 'rb').read()
magic, version, size, mach = struct.unpack_from('<IIII', data, 0)
order = '<' if magic == 0x4A695444 else '>'
magic, version, size, mach = struct.unpack_from(order + 'IIII', data, 0)
offset, kinds, loads = size, set(), 0
while offset + 16 <= len(data):
    kind, total = struct.unpack_from(order + 'II', data, offset)
    if total < 16 or offset + total > len(data):
        break
    kinds.add(kind)
    loads += kind == 0
    offset += total
    if kind == 3:
        break
print(version, mach, loads, ' '.join(str(k) for k in sorted(kinds)))
)";

struct python_count_t {
    std::uint32_t version = 0;
    std::uint32_t elf_mach = 0;
    std::size_t loads = 0;
    std::set<std::uint32_t> kinds;
};

// Runs the script in a subprocess and reads back its single line, such as "1 62 240 0 2": version
// 1, machine 62, 240 loads, then the kinds 0 and 2. A failed run is recorded as a failure but does
// not stop the function, so the counts then come from whatever text there was.
python_count_t count_with_python(const temporary_directory_t& directory, const std::filesystem::path& dump)
{
    vantor::testing::write_text_file(directory / "count.py", python_counter);
    const shell_result_t run =
        shell("/usr/bin/python3 " + shell_quoted(directory / "count.py") + " " + shell_quoted(dump));
    EXPECT_TRUE(run.ok) << run.output;
    python_count_t count;
    std::istringstream in(run.output);
    in >> count.version >> count.elf_mach >> count.loads;
    // The kinds come with no count in front of them, so the loop runs until extraction fails at
    // the end of the text.
    for (std::uint32_t kind; in >> kind;) {
        count.kinds.insert(kind);
    }
    return count;
}

// Sums over every pid and generation. A move also makes an entry, so the sum equals the number of
// loads only for a file without moves.
std::size_t entry_count(const jitted_code_map_t& map)
{
    std::size_t count = 0;
    for (const auto& [pid, timeline] : map.timelines()) {
        for (const jitted_code_generation_t& generation : timeline.generations) {
            count += generation.entries.size();
        }
    }
    return count;
}

TEST(jitdump_real_files, a_node_dump_reads_without_warnings)
{
    if (!have_command("node") || !std::filesystem::exists("/usr/bin/python3")) {
        GTEST_SKIP() << "node or /usr/bin/python3 is not installed";
    }
    const temporary_directory_t directory;
    std::string output;
    const auto dump = run_node_with_perf_prof(directory.path(), 200, "", &output);
    ASSERT_TRUE(dump) << output;

    const python_count_t count = count_with_python(directory, *dump);
    EXPECT_TRUE(count.version == 1 || count.version == 2) << count.version;
    EXPECT_EQ(count.elf_mach, 62u);
    EXPECT_GT(count.loads, 0u);
    EXPECT_TRUE(std::includes(std::set<std::uint32_t>{0, 2, 4}.begin(), std::set<std::uint32_t>{0, 2, 4}.end(),
                              count.kinds.begin(), count.kinds.end()));

    // Has to exist before the parse, since what the parse logs is read back from it afterwards.
    recording_log_sink_t sink;
    const jitted_code_map_t map = parse_jitdump_files({*dump});
    for (const log_record_t& record : sink.records()) {
        EXPECT_LT(record.level, logging::log_level_t::warning) << record.text;
    }
    // A load that the parser lost, merged or made twice shows up here, since the script counted
    // the records on its own.
    EXPECT_EQ(entry_count(map), count.loads);
    ASSERT_EQ(map.timelines().size(), 1u);
    for (const auto& [pid, timeline] : map.timelines()) {
        // Ties the pid taken from the records to the one in the file name: pid 4242 must come from
        // jit-4242.dump.
        EXPECT_EQ(dump->filename().string(), "jit-" + std::to_string(pid) + ".dump");
        for (const jitted_code_generation_t& generation : timeline.generations) {
            for (const jitted_code_entry_t& entry : generation.entries) {
                EXPECT_EQ(entry.elf_mach, 62u);
                EXPECT_EQ(entry.code.size(), entry.code_size);
                EXPECT_FALSE(entry.name.empty());
            }
        }
    }
}

struct perf_sample_t {
    std::uint32_t pid = 0;
    // Nanoseconds, so that it can be compared directly with the timestamps in the dump.
    std::uint64_t time = 0;
    std::uint64_t ip = 0;
    std::string symbol;
    std::string dso;
};

// Lines of `perf script --ns -F pid,time,ip,sym,dso`.
std::vector<perf_sample_t> read_perf_script(const std::string& text)
{
    // The row must have nine fractional digits, which --ns provides. The symbol group is greedy,
    // so the dso starts at the last " (" of the row and a symbol that itself holds parentheses
    // stays whole.
    static const std::regex line(R"(^\s*(\d+)\s+(\d+)\.(\d{9}):\s+([0-9a-f]+)\s+(.*) \((.*)\)\s*$)");
    std::vector<perf_sample_t> samples;
    std::istringstream in(text);
    for (std::string row; std::getline(in, row);) {
        std::smatch match;
        // Rows of another shape, blank ones included, are passed over without a failure.
        if (!std::regex_match(row, match, line)) {
            continue;
        }
        // Seconds "12" and fraction "000000345" give 12 * 1'000'000'000 + 345 = 12000000345. The
        // fraction is read in base 10 despite its leading zeros; the address has no 0x prefix, so
        // base 16 is given.
        samples.push_back({static_cast<std::uint32_t>(std::stoul(match[1])),
                           std::stoull(match[2]) * 1'000'000'000 + std::stoull(match[3]),
                           std::stoull(match[4], nullptr, 16), match[5], match[6]});
    }
    return samples;
}

// perf's own JIT support on the same recording: perf inject --jit turns each
// load into a jitted-<pid>-<index>.so with one symbol, and perf script names
// every sample by the code mapped at its time. We must name the same code.
TEST(jitdump_real_files, samples_name_the_code_perf_names)
{
    if (!have_command("node") || !have_command("perf")) {
        GTEST_SKIP() << "node or perf is not installed";
    }
    const temporary_directory_t directory;
    const std::filesystem::path recording = directory / "perf.data";
    std::string output;
    // The option -k 1 makes perf stamp samples with the monotonic clock. Samples and loads can be
    // matched by time only if both use one clock.
    const auto dump = run_node_with_perf_prof(
        directory.path(), 300, "perf record -q -k 1 -e cpu-clock -c 100000 -o " + shell_quoted(recording) + " ",
        &output);
    if (!dump || !std::filesystem::exists(recording)) {
        GTEST_SKIP() << "perf record with node was refused here: " << output;
    }
    const std::filesystem::path injected = directory / "perf.jit.data";
    const shell_result_t inject =
        shell("perf inject --jit -i " + shell_quoted(recording) + " -o " + shell_quoted(injected));
    ASSERT_TRUE(inject.ok) << inject.output;
    const shell_result_t script =
        shell("perf script --ns -F pid,time,ip,sym,dso -i " + shell_quoted(injected) + " 2>/dev/null");
    ASSERT_TRUE(script.ok) << script.output;

    const jitted_code_map_t map = parse_jitdump_files({*dump});
    static const std::regex jitted_dso(R"(.*/jitted-\d+-\d+\.so)");
    std::size_t jitted = 0;
    // Keyed by the pair of names, so a mismatch that repeats over many samples counts as one kind.
    std::map<std::string, std::size_t> mismatches;
    for (const perf_sample_t& sample : read_perf_script(script.output)) {
        if (!std::regex_match(sample.dso, jitted_dso)) {
            continue;
        }
        ++jitted;
        const jitted_code_entry_t* entry = map.lookup_code_entry(sample.pid, sample.time, sample.ip);
        const std::string ours = entry ? std::string(entry->name) : "<none>";
        if (ours != sample.symbol) {
            ++mismatches[sample.symbol + " / " + ours];
        }
    }
    // Without this, a recording with no sample in jitted code would pass with nothing compared.
    EXPECT_GT(jitted, 0u) << "no sample fell in jitted code";
    // The streamed text is evaluated only when the check fails, so begin() is not dereferenced on
    // an empty map.
    EXPECT_TRUE(mismatches.empty()) << mismatches.size()
                                    << " kinds of mismatch (perf / ours), first: " << mismatches.begin()->first;
}

} // namespace
} // namespace vantor::jitdump
