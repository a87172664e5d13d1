// The qerb module's side of the library: opening a trace file, probing its
// content flags, and reading to a clean end or an exception.

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qerb/analysis/qerb_exception.hpp"
#include "qerb/analysis/qerb_trace_xml.hpp"
#include "qerb/analysis/trace_file.hpp"
#include "recording_log_sink.hpp"
#include "support/qerb_test_support.hpp"
#include "temporary_directory.hpp"

namespace vantor::qerb::analysis {
namespace {

using testing::temporary_directory_t;
namespace fixture = vantor::testing::qerb;
using fixture::compression_t;

// Ten records are written and the read buffer has room for 16, so one read can drain the file and
// the next one has nothing left to give.
TEST(trace_file, open_trace_file_takes_the_header_and_reading_goes_on_with_the_records)
{
    const temporary_directory_t directory;
    const auto path = directory / "core0.qerb";
    const auto records = fixture::sample_records(10);
    const auto header = fixture::header_bytes(0, 12, 0, 0x40);
    fixture::write_trace_file(path, header, records, compression_t::raw);

    qerb_trace_handle_t trace(0);
    qerb_record_t first{};
    open_trace_file(trace, path, first);
    EXPECT_TRUE(fixture::same_bytes(first, header));
    std::vector<qerb_record_t> buffer(16);
    // The count is 10 and not 11 because open_trace_file has already consumed the header. The
    // check is an ASSERT since buffer[0] means nothing if the read came back short.
    ASSERT_EQ(read_trace_records(trace, buffer.data(), buffer.size()), records.size());
    EXPECT_TRUE(fixture::same_bytes(buffer[0], records[0]));
    // The clean end is a count of 0, not an exception.
    EXPECT_EQ(read_trace_records(trace, buffer.data(), buffer.size()), 0u);
}

TEST(trace_file, a_file_that_is_no_trace_is_logged_with_the_library_code)
{
    const temporary_directory_t directory;
    // The log quotes the path as boost::io::quoted does with '&' escaping.
    const auto path = directory / "not \"a\" trace & more.txt";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the library opens it.
    std::ofstream(path) << std::string(40, 'x');

    fixture::stderr_capture_t quiet;
    testing::recording_log_sink_t log;
    qerb_trace_handle_t trace(0);
    qerb_record_t header{};
    try {
        open_trace_file(trace, path, header);
        ADD_FAILURE() << "no exception";
    } catch (const qerb_exception_t& error) {
        // The exception carries a fixed text only; the path and the library's code are found in
        // the log record checked below.
        EXPECT_EQ(std::string(error.what()), "Error opening QERB file");
    }
    const auto records = log.records();
    // Stops the test here if nothing was logged, as records[0] would then be out of range.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, logging::log_level_t::error);
    std::string quoted = path.string();
    // Stepping by 2 passes the inserted '&' and the character it escapes; a step of 1 would find
    // that same character again and never finish. For example "a" with its quotes grows to &"a&":
    // a hit at 0, the next at 3, then the search from 5 finds nothing.
    for (std::size_t at = 0; (at = quoted.find_first_of("\"&", at)) != std::string::npos; at += 2) {
        quoted.insert(at, "&");
    }
    EXPECT_EQ(records[0].text, "Error [6] while opening qerb file \"" + quoted + "\"");
}

TEST(trace_file, content_flags)
{
    const temporary_directory_t directory;
    struct flags_case_t {
        std::uint64_t content_flags;
        bool timing;
        bool registers;
    };
    // In these cases timing follows bit 0x40 alone: 0xBF sets the other seven bits of the byte and
    // still gives false. Registers are expected only where the low two bits are exactly 01, so
    // 0x41 gives true but 0x43 and 0x42 do not.
    const flags_case_t cases[] = {
        {0x00, false, false}, {0x40, true, false}, {0x41, true, true},   {0x43, true, false},
        {0x01, false, true},  {0x42, true, false}, {0xBF, false, false},
    };
    for (const auto& test : cases) {
        // A failure prints the flags in decimal, so 67 stands for the 0x43 case.
        SCOPED_TRACE(test.content_flags);
        const auto path = directory / "probe.qerb";
        // There are no records: the header alone has to be enough for the probe.
        fixture::write_trace_file(path, fixture::header_bytes(0, 12, 0, test.content_flags), {}, compression_t::raw);
        const auto flags = probe_trace_content_flags(path);
        EXPECT_EQ(flags.has_timing_data, test.timing);
        EXPECT_EQ(flags.register_mode, test.registers);
    }
}

TEST(trace_file, all_traces_have_timing_data)
{
    const temporary_directory_t directory;
    const auto timed = directory / "timed.qerb";
    const auto untimed = directory / "untimed.qerb";
    const auto not_a_trace = directory / "not-a-trace.qerb";
    fixture::write_trace_file(timed, fixture::header_bytes(0, 12, 0, 0x40), {}, compression_t::raw);
    fixture::write_trace_file(untimed, fixture::header_bytes(0, 12, 0, 0x01), {}, compression_t::raw);
    std::ofstream(not_a_trace) << std::string(40, 'x');

    qerb_trace_xml_t model;
    // With no files at all nothing contradicts the claim, so the answer is true.
    EXPECT_TRUE(all_traces_have_timing_data(model));
    // Core 1 has an empty file list, which must not turn the answer to false.
    model.data_files = {{0, {timed, timed}}, {1, {}}, {2, {timed}}};
    EXPECT_TRUE(all_traces_have_timing_data(model));
    // Within a core nothing after the first untimed file is opened.
    model.data_files = {{0, {timed, untimed, not_a_trace}}, {1, {timed}}};
    // Opening not_a_trace would throw, so a plain false also shows that it was left alone.
    EXPECT_FALSE(all_traces_have_timing_data(model));
    // The walk goes on with the next core, whose files must open.
    model.data_files = {{0, {untimed}}, {1, {not_a_trace}}};
    fixture::stderr_capture_t quiet;
    testing::recording_log_sink_t log;
    // Core 0 alone already settles the answer as false, so the exception can only come from the
    // file of core 1.
    EXPECT_THROW(all_traces_have_timing_data(model), qerb_exception_t);
}

// Only the end of the stream ends a file: a damaged compressed file raises
// the library's message instead of ending its core early.
TEST(trace_file, a_damaged_file_raises_instead_of_ending)
{
    const temporary_directory_t directory;
    const auto records = fixture::sample_records(400, 5);
    for (const auto mode : {compression_t::zlib, compression_t::xz}) {
        const auto whole = directory / "whole.qerb";
        // The compression mode goes in twice, as flags in the header and as the way the records
        // are written, and the two must agree.
        fixture::write_trace_file(whole, fixture::header_bytes(0, 12, fixture::mode_flags_of(mode), 0x40), records,
                                  mode, 1u << 20);
        const auto bytes = fixture::read_file_bytes(whole);
        struct damage_t {
            const char* name;
            std::vector<std::uint8_t> bytes;
        };
        auto flipped = bytes;
        // The XOR changes one bit whatever the byte held, so the copy differs from the whole file
        // while keeping its size.
        flipped[bytes.size() / 2] ^= 0x10;
        const damage_t damages[] = {
            {"cut inside the stream", std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + bytes.size() / 2)},
            {"flipped byte", flipped},
        };
        for (const auto& damage : damages) {
            SCOPED_TRACE(::testing::Message() << (mode == compression_t::zlib ? "zlib " : "xz ") << damage.name);
            const auto path = directory / "damaged.qerb";
            fixture::write_file_bytes(path, damage.bytes);
            qerb_trace_handle_t trace(0);
            trace.configure(QERB_CFG_ERROR_LEVEL, 0);
            qerb_record_t header{};
            // Stays outside the try block: the header must still open in a damaged file, and an
            // exception here fails the test instead of passing for the expected one.
            open_trace_file(trace, path, header);
            std::vector<qerb_record_t> buffer(64);
            std::string message;
            try {
                // The 64-record buffer is smaller than the 400 records, so the damage may surface
                // only after some reads have succeeded.
                while (read_trace_records(trace, buffer.data(), buffer.size()) != 0) {
                }
                ADD_FAILURE() << "the damaged file ended as if whole";
            } catch (const qerb_exception_t& error) {
                message = error.what();
            }
            EXPECT_EQ(message, trace.last_message());
            // The handle outlives the try block, so its last error can still be asked for here.
            EXPECT_NE(trace.last_error(), QERB_END_OF_TRACE);
        }
    }
}

} // namespace
} // namespace vantor::qerb::analysis
