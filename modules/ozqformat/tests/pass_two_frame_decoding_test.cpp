/*
 * Builds capture frames in memory, runs them through the pass-two decoder and consumer, and checks
 * what comes out: logged events, tracked threads or the text of a failure. Every test goes through
 * one fixture, whose protocol number decides how version-dependent fields are read. Decoding only
 * queues events, so a test drains the queue before it looks at the log or the thread tracker. Perf
 * records are not interpreted here; a recording parser steps over them and notes where each one
 * lay. The last test compares the memory map parsing with Python's regular expressions on the
 * running process's own maps.
 */
#include "ozqformat/pass_two/pass_two_frame_consumer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ozqformat/codec/frame_readers.hpp"
#include "pass_one_test_support.hpp"
#include "pass_two_test_support.hpp"
#include "testing/frame_encoder.hpp"
#include "testing/perf_record_encoder.hpp"

namespace vantor::ozqformat::pass_two {
namespace {

using ::testing::ElementsAre;
using vantor::testing::bytes_t;

const ::vantor::db::dbgen_feature_flags_t all_on(true, true, true, true, true);

// Reads each record's header word to find its end, and logs where the
// record lay.
class recording_perf_parser_t final : public perf_record_parser_t {
public:
    std::uint64_t parse(const codec::perf_data_block_t& block, std::uint64_t offset_in_block) override
    {
        codec::frame_iterator_t it(block.bytes);
        // The iterator covers the whole block and is moved to the record, so offsets stay relative
        // to the block's first byte.
        it.cursor += offset_in_block;
        const auto header = static_cast<std::uint64_t>(codec::read_packed_int("perf.header", it));
        // The top 16 bits of the header hold the record's unpacked size in bytes, header included.
        // A header and three body words make 32 bytes, so words is 4 and the loop reads three
        // more.
        const std::uint64_t words = (header >> 48) / 8;
        // Words are stored packed, so the size in the header does not give the record's length in
        // the block. Each word has to be read to find where the next record starts.
        for (std::uint64_t i = 1; i < words; ++i) {
            codec::read_packed_int("perf.word", it);
        }
        calls.push_back("file " + std::to_string(block.frame_address.file_index) + " frame " +
                        std::to_string(block.frame_address.frame_offset) + "+" +
                        std::to_string(block.frame_address.frame_length) + " block " +
                        std::to_string(block.offset_in_frame) + "+" + std::to_string(block.bytes.size()) + " device " +
                        std::to_string(block.device_no) + " record " + std::to_string(offset_in_block) + " type " +
                        std::to_string(header & 0xFFFFFFFF));
        // The caller passes this value back as the offset of the next record, so it must point
        // just past the last word read.
        return it.offset();
    }

    std::vector<std::string> calls;
};

struct decoding_fixture_t {
    // The format gates are built from the protocol held in the state's properties, so the state
    // has to be set up with the wanted version before the consumer is made.
    explicit decoding_fixture_t(std::uint32_t protocol = 965)
        : state(all_on, protocol),
          consumer(state.state->enqueuer(), state.inputs.vm_state.perf_state, perf_parser,
                   capture::perfprotocol::make_frame_format_gates(state.inputs.properties.protocol))
    {}

    // The frame offset only goes into the frame's address; reading always begins at the first byte
    // of the given frame.
    void decode(const bytes_t& frame, std::uint64_t frame_offset = 4)
    {
        codec::frame_iterator_t it(frame);
        decoder.decode_frame(
            capture::perfprotocol::frame_context_t{state::frame_address_t{0, frame_offset, frame.size()}}, consumer,
            it);
    }

    // Gives an empty string when decoding succeeds. It does not drain the queue itself, so it is
    // meant for failures raised while the frame is read.
    std::string failure_of(const bytes_t& frame)
    {
        return testing::failure_of([&] { decode(frame); });
    }

    // Members are initialised in declaration order, and the consumer's constructor takes the
    // state's enqueuer and the perf parser. Both must stay declared above it.
    test::pass_two_state_fixture_t state;
    recording_perf_parser_t perf_parser;
    pass_two_frame_consumer_t consumer;
    pass_two_frame_decoder_t decoder;
};

TEST(pass_two_frame_decoding, frame_and_record_failures)
{
    // One fixture serves all cases, so the empty frames further down also show that earlier
    // failures do not keep the decoder from reading a later frame.
    decoding_fixture_t f;
    vantor::testing::smessage_t short_canary;
    short_canary.canary = std::string(vantor::testing::summary_canary.substr(0, 10));
    EXPECT_EQ(f.failure_of(vantor::testing::summary_frame_builder_t().smessage(short_canary).frame()),
              "codec 5: " + short_canary.canary);
    EXPECT_EQ(f.failure_of(bytes_t{13}), "codec 12: ");
    EXPECT_EQ(f.failure_of(vantor::testing::proc_frame_builder_t(0).tag(16).frame()), "codec 21: proc.record");
    // In the perf_event_attr layout config1 takes bytes 56 to 63, so a size of 60 ends in the
    // middle of it and the failure names that field.
    ds::perf::perf_event_attr_t attr;
    EXPECT_EQ(f.failure_of(vantor::testing::proc_frame_builder_t(0).pea(attr, 60, 1).frame()),
              "codec 16: proc.record.pea.config1");
    // Empty frames of the kinds that allow them.
    for (const std::uint8_t type : {1, 10, 12, 15, 16}) {
        EXPECT_EQ(f.failure_of(bytes_t{type}), "") << int(type);
    }
    // These kinds need content after the type byte. Only the start of the message is compared, so
    // the field it names is left open.
    for (const std::uint8_t type : {5, 11, 14}) {
        EXPECT_THAT(f.failure_of(bytes_t{type}), ::testing::StartsWith("codec 2: ")) << int(type);
    }
}

// Cpu 3, then (0, t), (5, 10), (1, 42), (5, 11), (1, -1), (5, 12), (1, 0),
// (5, 13): four values at t, on CPU 3, of thread 42, of nothing, on CPU 3.
TEST(pass_two_frame_decoding, block_counter_example_gives_four_events)
{
    decoding_fixture_t f;
    // Key 0 sets the time and key 1 the owner of the values that follow: 42 a thread, -1 nothing,
    // 0 the frame's CPU again. Other keys are counters, so key 5 logs four values, all at 7000.
    const std::vector<std::pair<std::int32_t, std::int64_t>> records = {{0, 7000}, {5, 10}, {1, 42}, {5, 11},
                                                                        {1, -1},   {5, 12}, {1, 0},  {5, 13}};
    f.decode(vantor::testing::block_counter_frame(3, records));
    f.state.state->queue().drain();
    // The log shows 1 for thread 42, so this number is not the tid. It prints no CPU, which is why
    // values of CPU 3 and of nothing both read as none.
    EXPECT_THAT(f.state.log.lines, ElementsAre("counters.counter t=7000 key=5 thread=none value=10",
                                               "counters.counter t=7000 key=5 thread=1 value=11",
                                               "counters.counter t=7000 key=5 thread=none value=12",
                                               "counters.counter t=7000 key=5 thread=none value=13"));
}

TEST(pass_two_frame_decoding, proc_records_become_events)
{
    decoding_fixture_t f;
    // Only the first entry reaches the log, as key 8 with value 77; the entry led by -1 adds no
    // line.
    const std::vector<vantor::testing::counter_entry_t> counters = {{2, 8, 77}, {-1, 0, 0}};
    f.decode(vantor::testing::proc_frame_builder_t(0)
                 .online(500, 2)
                 .offline(600, 3)
                 .counter(700, counters)
                 .comm(100, 100, 1, "/usr/bin/server", "server")
                 .memmap(100, 100, "1000-2000 r-xp 00000000 08:01 7 /usr/bin/server\n")
                 .kallsyms("ffff0000 T _text\n")
                 .frame());
    f.state.state->queue().drain();
    // The thread records carry no time: they came first, at -1.
    const tracked_thread_t* process = f.state.state->tracker().find_live_thread(-1, 100);
    ASSERT_NE(process, nullptr);
    EXPECT_EQ(process->creation_time, -1);
    EXPECT_EQ(process->name, "server");
    ASSERT_NE(process->executable_path, nullptr);
    EXPECT_EQ(process->executable_path->path, "/usr/bin/server");
    EXPECT_EQ(process->mappings.mappings().size(), 1u);
    EXPECT_EQ(process->forked_from, f.state.state->tracker().find_live_thread(-1, 1));
    EXPECT_THAT(f.state.log.lines,
                ElementsAre("counters.idle t=500 core=2 online=1", "counters.idle t=600 core=3 online=0",
                            "counters.counter t=700 key=8 thread=none value=77"));
}

// Comm records by capture version: ppid from 9.6.0, the name in the image
// field in [8.1.0, 8.3.0).
TEST(pass_two_frame_decoding, comm_records_by_capture_version)
{
    // An empty ppid leaves the field out of the record, as versions before 9.6.0 expect, while -1
    // is written but names no parent.
    struct case_t {
        std::uint32_t protocol;
        std::optional<std::int32_t> ppid;
        std::int32_t tid;
        std::string image;
        std::string comm;
        std::string expected_name;
        std::string expected_exe;
        bool expected_parent;
    };
    // The last two cases carry the same strings. At 825 "app" becomes the thread's name and no
    // executable is set; at 830, just past the range, it is the executable and the name stays
    // empty. In the third case tid 101 is not the process's main thread, so its ppid creates no
    // parent.
    const std::vector<case_t> cases = {
        {960, 1, 100, "/bin/a", "a", "a", "/bin/a", true},
        {960, -1, 100, "/bin/a", "a", "a", "/bin/a", false},
        {960, 1, 101, "/bin/a", "a", "a", "/bin/a", false},
        {950, std::nullopt, 100, "/bin/a", "a", "a", "/bin/a", false},
        {825, std::nullopt, 100, "app", "", "app", "-", false},
        {830, std::nullopt, 100, "app", "", "", "app", false},
    };
    for (const auto& c : cases) {
        // A new fixture per case sets the version and keeps threads of earlier cases, above all
        // thread 1, out of the tracker.
        decoding_fixture_t f(c.protocol);
        f.decode(vantor::testing::proc_frame_builder_t(0).comm(100, c.tid, c.ppid, c.image, c.comm).frame());
        f.state.state->queue().drain();
        const tracked_thread_t* thread = f.state.state->tracker().find_live_thread(0, static_cast<thread_id_t>(c.tid));
        ASSERT_NE(thread, nullptr) << c.protocol;
        EXPECT_EQ(thread->name, c.expected_name) << c.protocol;
        // The name belongs to the thread but the executable to the process, so process 100 is
        // looked up separately; with tid 101 the two differ.
        const tracked_thread_t* process = f.state.state->tracker().find_live_thread(0, 100);
        ASSERT_NE(process, nullptr);
        EXPECT_EQ(process->executable_path ? std::string(process->executable_path->path) : "-", c.expected_exe)
            << c.protocol;
        EXPECT_EQ(f.state.state->tracker().find_live_thread(0, 1) != nullptr, c.expected_parent) << c.protocol;
    }
}

TEST(pass_two_frame_decoding, summary_clock_start_from_9_1_0)
{
    vantor::testing::smessage_t message;
    message.clock_monotonic_start = 12345;
    message.attributes = {{"perf.is_system_wide", "1"}};
    const bytes_t with_start = vantor::testing::summary_frame_builder_t().smessage(message).frame();
    // The two frames differ in nothing but the start time, so a failure below can be put down to
    // that field.
    message.clock_monotonic_start.reset();
    const bytes_t without_start = vantor::testing::summary_frame_builder_t().smessage(message).frame();
    EXPECT_EQ(decoding_fixture_t(910).failure_of(with_start), "");
    EXPECT_EQ(decoding_fixture_t(900).failure_of(without_start), "");
    // Read as 9.0, the start is taken for an attribute key.
    EXPECT_NE(decoding_fixture_t(900).failure_of(with_start), "");
}

// One call per record, each told where its block lies.
TEST(pass_two_frame_decoding, perf_data_blocks_go_to_the_parser_one_record_at_a_time)
{
    decoding_fixture_t f;
    const std::vector<std::uint64_t> exit_body = {vantor::testing::perf_pid_tid_word(1, 1), 0, 0};
    const auto first = vantor::testing::pack_perf_words(vantor::testing::perf_record_words(4, 0, exit_body));
    const auto second = vantor::testing::pack_perf_words(vantor::testing::perf_record_words(9, 0, exit_body));
    // Two records back to back in one block: the second call must receive the offset returned by
    // the first.
    bytes_t two = first;
    two.insert(two.end(), second.begin(), second.end());
    const bytes_t frame = vantor::testing::perf_data_frame_builder_t().block(2, two).block(5, first).frame();
    // An offset other than the default shows that the frame's own address reaches the parser.
    f.decode(frame, 1000);
    const auto size = std::to_string(frame.size());
    const auto first_size = std::to_string(first.size());
    // Type byte, packed device (1 byte), u32 length: the block starts at 6.
    const auto second_block = std::to_string(6 + two.size() + 5);
    // Block offsets count from the frame's start and record offsets from the block's. The second
    // block lies behind the first one's bytes plus 5 bytes of its own device and length.
    EXPECT_THAT(
        f.perf_parser.calls,
        ElementsAre(
            "file 0 frame 1000+" + size + " block 6+" + std::to_string(two.size()) + " device 2 record 0 type 4",
            "file 0 frame 1000+" + size + " block 6+" + std::to_string(two.size()) + " device 2 record " + first_size +
                " type 9",
            "file 0 frame 1000+" + size + " block " + second_block + "+" + first_size + " device 5 record 0 type 4"));
}

} // namespace
} // namespace vantor::ozqformat::pass_two

namespace vantor::ozqformat::pass_two {
namespace {

// The line expression, applied by Python's re to the same text.
constexpr std::string_view python_maps_script = R"(
import re, sys
text = open(sys.argv[1], encoding="utf-8", errors="surrogateescape").read()
pattern = re.compile(r"^([0-9a-f]+)-([0-9a-f]+) [r-][w-]x[ps] ([0-9a-f]+) [0-9a-f]+:[0-9a-f]+ [0-9]+ +(.*)$", re.M)
for m in pattern.finditer(text):
    sys.stdout.write("%d %d %d %s\n" % (int(m.group(1), 16), int(m.group(2), 16), int(m.group(3), 16), m.group(4)))
)";

// Our own /proc/self/maps as a memmap record: the process gets exactly the
// executable mappings Python's re finds with the same expression, less those
// that name no file.
TEST(pass_two_frame_decoding, proc_self_maps_as_a_memmap_record)
{
    const char* python = "/usr/bin/python3";
    if (!std::filesystem::exists(python)) {
        GTEST_SKIP() << "no " << python;
    }
    std::ifstream in("/proc/self/maps");
    ASSERT_TRUE(in);
    std::stringstream buffer;
    buffer << in.rdbuf();
    // Both sides work on this one copy, because the process's mappings can change while the test
    // runs.
    const std::string maps = buffer.str();

    ::vantor::testing::temporary_directory_t directory;
    // The temporary streams close at the end of their statements, so both files are complete
    // before Python opens them.
    std::ofstream(directory.path() / "maps.txt", std::ios::binary) << maps;
    std::ofstream(directory.path() / "maps.py") << python_maps_script;
    const std::string command = std::string(python) + " '" + (directory.path() / "maps.py").string() + "' '" +
                                (directory.path() / "maps.txt").string() + "'";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char chunk[4096];
    while (const std::size_t count = std::fread(chunk, 1, sizeof(chunk), pipe)) {
        output.append(chunk, count);
    }
    // A nonzero status means the script failed, and its output could not serve as the reference.
    ASSERT_EQ(::pclose(pipe), 0);

    decoding_fixture_t f;
    f.decode(vantor::testing::proc_frame_builder_t(0).memmap(4242, 4242, maps).frame());
    f.state.state->queue().drain();
    const tracked_thread_t* process = f.state.state->tracker().find_live_thread(0, 4242);
    ASSERT_NE(process, nullptr);

    std::istringstream lines(output);
    std::uint64_t covered = 0;
    std::size_t named = 0;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::uint64_t start = 0;
        std::uint64_t end = 0;
        std::uint64_t offset = 0;
        fields >> start >> end >> offset;
        std::string path;
        // The path is read as the rest of the line because it may contain spaces. Without a name
        // the read fails and the path stays empty.
        std::getline(fields >> std::ws, path);
        if (path.empty()) {
            continue;
        }
        ++named;
        covered += end - start;
        const auto* mapping = process->mappings.find_mapping(start);
        ASSERT_NE(mapping, nullptr) << line;
        EXPECT_EQ(mapping->entry->path, path);
        // A mapping may begin before this line's range, so the distance from its start is added:
        // file offset 0x200 at 0x1000 gives 0x2200 at 0x3000.
        EXPECT_EQ(mapping->file_offset + (start - mapping->start), offset) << line;
        // The end is exclusive, so end - 1 is the last address that must fall in the same mapping.
        EXPECT_EQ(process->mappings.find_mapping(end - 1), mapping) << line;
    }
    // Without a named mapping the loop would have checked nothing.
    EXPECT_GT(named, 0u);
    std::uint64_t mapped = 0;
    for (const auto& mapping : process->mappings.mappings()) {
        mapped += mapping.length;
    }
    // The loop finds missing ranges; equal totals also rule out extra ones, such as mappings that
    // are not executable or name no file.
    EXPECT_EQ(mapped, covered);
}

} // namespace
} // namespace vantor::ozqformat::pass_two
