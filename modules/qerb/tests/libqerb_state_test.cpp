// The library's state, configuration keys, codes and messages: every case
// runs on a fresh state and checks the returned code, the stored code and
// message, and exactly what went to standard error.

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qerb/libqerb/qerb_trace.hpp"
#include "support/qerb_test_support.hpp"
#include "temporary_directory.hpp"

namespace vantor::qerb {
namespace {

using testing::temporary_directory_t;
namespace fixture = vantor::testing::qerb;

// One set of sample files shared by the tests below. The constructor creates five of them; missing
// and unwritable name paths it leaves absent, and written is made by whichever case opens it for
// writing, so no case may rely on its earlier content.
struct files_t {
    // Has to stay the first member: the default initializers of the paths below run in declaration
    // order and use it. It is also destroyed last.
    temporary_directory_t directory;
    std::string raw = (directory / "raw.qerb").string();
    std::string missing = (directory / "missing.qerb").string();
    std::string text = (directory / "text.txt").string();
    std::string old_version = (directory / "v0_8.qerb").string();
    std::string new_version = (directory / "v1_0.qerb").string();
    std::string short_header = (directory / "short.qerb").string();
    std::string written = (directory / "written.qerb").string();
    // The parent folder is not created, so opening this for writing fails with "No such file or
    // directory".
    std::string unwritable = (directory / "no-such-folder" / "x.qerb").string();

    files_t()
    {
        // With the file header this gives a trace that reads as two records, which the end-of-file
        // test below counts on. Mode flags 0 mark it as raw.
        const std::vector<fixture::record_bytes_t> records = {fixture::instruction_bytes(0xD503201F)};
        fixture::write_trace_file(raw, fixture::header_bytes(0, 12, 0, 0x40), records, fixture::compression_t::raw);
        // 64 bytes are more than the 32 of a header, so the open gets past the length check and
        // fails on the magic bytes.
        fixture::write_file_bytes(text, std::vector<std::uint8_t>(64, 'x'));
        // One minor version below the oldest readable one, 0.9. The 1.0 file after it is newer
        // than the library's 0.12, so the two lie on either side of the accepted range.
        fixture::write_trace_file(old_version, fixture::header_bytes(0, 8, 0, 0), {}, fixture::compression_t::raw);
        fixture::write_trace_file(new_version, fixture::header_bytes(1, 0, 0, 0), {}, fixture::compression_t::raw);
        auto header = fixture::concatenate({fixture::header_bytes(0, 12, 0, 0)});
        // One byte short of a whole header. The bytes that remain are genuine, so the length is
        // what makes the open fail.
        header.resize(31);
        fixture::write_file_bytes(short_header, header);
    }
};

// One row of the table: act gets a freshly initialised state and returns the code to compare. A
// row with a message also has its code checked against last_error; a row without one requires
// last_message to stay null.
struct library_case_t {
    std::string name;
    std::function<std::int32_t(qerb_trace_t*)> act;
    std::int32_t code;
    std::string message; // the stored message; empty when none
    // What standard error shows; by default "libqerb: " + message.
    std::optional<std::string> printed = std::nullopt;
};

std::string quote(const std::string& text)
{
    return "\"" + text + "\"";
}

// Builds the table; the rows run later, after this function has returned. Lambdas that outlive the
// call may refer to files, which the caller keeps alive, but must copy any local they use.
std::vector<library_case_t> library_cases(const files_t& files)
{
    const auto open = [](const std::string& path) {
        return [path](qerb_trace_t* trace) { return open_read(trace, path.c_str()); };
    };
    // Opens the file first and leaves it open for the step under test; the test loop closes it
    // afterwards. The check is an EXPECT because an ASSERT cannot be used in a lambda that returns
    // a value.
    const auto opened_then = [](const std::string& path, std::function<std::int32_t(qerb_trace_t*)> then) {
        return [path, then](qerb_trace_t* trace) {
            EXPECT_EQ(open_read(trace, path.c_str()), QERB_SUCCESS);
            return then(trace);
        };
    };
    // A closed state is not a fresh one: it still refuses the mode and version keys and a second
    // open, and it keeps the first file's name for those messages.
    const auto closed_then = [](const std::string& path, std::function<std::int32_t(qerb_trace_t*)> then) {
        return [path, then](qerb_trace_t* trace) {
            EXPECT_EQ(open_read(trace, path.c_str()), QERB_SUCCESS);
            EXPECT_EQ(close(trace), QERB_SUCCESS);
            return then(trace);
        };
    };
    const auto set = [](std::int32_t key, std::uint64_t value) {
        return [key, value](qerb_trace_t* trace) { return configure(trace, key, value); };
    };
    // read returns a count: a refused read answers 0 and leaves its code.
    const auto read_count = [](std::uint64_t count) {
        // The stored code stands in for the return value, so the row can compare it. With count 0
        // a read on an unopened state leaves code 0, whereas a write of 0 records there reports
        // QERB_ERR_NOT_OPEN.
        return [count](qerb_trace_t* trace) {
            qerb_record_t record{};
            EXPECT_EQ(read(trace, &record, count), 0u);
            return trace->last_error;
        };
    };
    // Used on an unopened state and on one open for reading. Both refuse the write, so the content
    // of the record does not matter.
    const auto write_one = [](qerb_trace_t* trace) {
        const auto record = fixture::to_record(fixture::instruction_bytes(0));
        return write(trace, &record, 1);
    };
    // The same text is expected while the file is open and after it was closed. Capturing by
    // reference is fine here, since the calls happen while the table is being built.
    const auto refused = [&](const char* key) {
        return std::string("configure(): Can't configure ") + key +
               " after trace file already opened. File: " + quote(files.raw);
    };
    const std::string level_error = "configure(): Value for QERB_CFG_ERROR_LEVEL of 5 out of bounds. Legal range: 0..4";

    // Limits are tested from both sides: error level 4 passes and 5 fails; versions 10 to 12 pass,
    // while 9 and 13 fail with QERB_ERR_VERSION. 0x10000 is a range error instead. Writing starts
    // at 0.10, although files from 0.9 on can be read.
    return {
        // Configuration keys and their bounds.
        {"raw mode", set(QERB_CFG_RAW_MODE, 1), QERB_SUCCESS, ""},
        {"zlib mode", set(QERB_CFG_ZLIB_MODE, 1), QERB_SUCCESS, ""},
        {"error level 4", set(QERB_CFG_ERROR_LEVEL, 4), QERB_SUCCESS, ""},
        {"error level 5", set(QERB_CFG_ERROR_LEVEL, 5), QERB_ERR_RANGE, level_error},
        {"verbose level 1", set(QERB_CFG_VERBOSE_LEVEL, 1), QERB_SUCCESS, ""},
        {"verbose level 2", set(QERB_CFG_VERBOSE_LEVEL, 2), QERB_ERR_RANGE,
         "configure(): Value for QERB_CFG_VERBOSE_LEVEL of 2 out of bounds."},
        {"version 0.9", set(QERB_CFG_VERSION, 9), QERB_ERR_VERSION,
         "configure(): Requested format version too old. Requested: 0.9, minimum supported for writing: 0.10"},
        {"version 0.10", set(QERB_CFG_VERSION, 10), QERB_SUCCESS, ""},
        {"version 0.11", set(QERB_CFG_VERSION, 11), QERB_SUCCESS, ""},
        {"version 0.12", set(QERB_CFG_VERSION, 12), QERB_SUCCESS, ""},
        {"version 0.13", set(QERB_CFG_VERSION, 13), QERB_ERR_VERSION,
         "configure(): Requested format newer than library version. Requested: 0.13, libqerb version: 0.12"},
        {"version 0x10000", set(QERB_CFG_VERSION, 0x10000), QERB_ERR_RANGE,
         "configure(): Value for QERB_CFG_VERSION of 0x10000 out of bounds."},
        {"unknown key", set(6, 0), QERB_ERR_CONFIG_KEY, "configure(): Configuration index 0x6 not recognized."},
        {"get unknown key",
         [](qerb_trace_t* trace) {
             std::uint64_t value = 0;
             // The pointer is valid here, so the unknown key is what fails. The next row passes
             // the same key with a null pointer and expects QERB_ERR_RANGE, which fixes the order:
             // the pointer is checked before the key.
             return get_config(trace, 6, &value);
         },
         QERB_ERR_CONFIG_KEY, "get_config(): Configuration index 0x6 not recognized."},
        {"get without result", [](qerb_trace_t* trace) { return get_config(trace, 6, nullptr); }, QERB_ERR_RANGE,
         "get_config(): Invalid pointer argument to return config information."},
        // Keys refused once the state was opened, while open and after close.
        {"raw mode while open", opened_then(files.raw, set(QERB_CFG_RAW_MODE, 1)), QERB_ERR_ALREADY_OPENED,
         refused("QERB_CFG_RAW_MODE")},
        {"zlib mode while open", opened_then(files.raw, set(QERB_CFG_ZLIB_MODE, 1)), QERB_ERR_ALREADY_OPENED,
         refused("QERB_CFG_ZLIB_MODE")},
        {"version while open", opened_then(files.raw, set(QERB_CFG_VERSION, 11)), QERB_ERR_ALREADY_OPENED,
         refused("QERB_CFG_VERSION")},
        {"version after close", closed_then(files.raw, set(QERB_CFG_VERSION, 11)), QERB_ERR_ALREADY_OPENED,
         refused("QERB_CFG_VERSION")},
        {"error level while open", opened_then(files.raw, set(QERB_CFG_ERROR_LEVEL, 2)), QERB_SUCCESS, ""},
        {"verbose level after close", closed_then(files.raw, set(QERB_CFG_VERBOSE_LEVEL, 0)), QERB_SUCCESS, ""},
        // States.
        {"second open",
         opened_then(files.raw, [&](qerb_trace_t* trace) { return open_read(trace, files.written.c_str()); }),
         QERB_ERR_ALREADY_OPENED,
         "open_read(): Could not open trace file: " + quote(files.written) +
             " - already opened previously for file: " + quote(files.raw)},
        {"open for writing after close",
         closed_then(files.raw, [&](qerb_trace_t* trace) { return open_write(trace, files.written.c_str(), 0); }),
         QERB_ERR_ALREADY_OPENED,
         "open_write(): Could not open trace file: " + quote(files.written) +
             " - already opened previously for file: " + quote(files.raw)},
        {"read of nothing", read_count(0), 0, ""},
        {"write of nothing", [](qerb_trace_t* trace) { return write(trace, nullptr, 0); }, QERB_ERR_NOT_OPEN,
         "write(): Trying to write to a trace that is not open."},
        {"read before open", read_count(1), QERB_ERR_NOT_OPEN, "read(): Trying to read from a trace that is not open."},
        {"write before open", write_one, QERB_ERR_NOT_OPEN, "write(): Trying to write to a trace that is not open."},
        {"close before open", [](qerb_trace_t* trace) { return close(trace); }, QERB_ERR_NOT_OPEN,
         "close(): Trying to close a trace that is not open."},
        {"read after close", closed_then(files.raw, read_count(1)), QERB_ERR_NOT_OPEN,
         "read(): Trying to read from a trace that is not open."},
        {"close after close", closed_then(files.raw, [](qerb_trace_t* trace) { return close(trace); }),
         QERB_ERR_NOT_OPEN, "close(): Trying to close a trace that is not open."},
        {"write while reading", opened_then(files.raw, write_one), QERB_ERR_WRITE_ON_READ,
         "write(): Trying to write to trace file: " + quote(files.raw) + ", which is opened for reading."},
        {"read while writing",
         [&, read_count](qerb_trace_t* trace) {
             // Preset 0 does not start in raw mode, and the key is refused once a file is open, so
             // it has to be set before open_write.
             configure(trace, QERB_CFG_RAW_MODE, 1);
             EXPECT_EQ(open_write(trace, files.written.c_str(), 0), QERB_SUCCESS);
             // read_count is a local of library_cases and is gone by the time this runs, hence its
             // capture by copy.
             return read_count(1)(trace);
         },
         QERB_ERR_READ_ON_WRITE,
         "read(): Trying to read from trace file: " + quote(files.written) + ", which is opened for writing."},
        // Opening.
        {"missing file", open(files.missing), QERB_ERR_FILE,
         "open_read(): could not open trace file \"" + files.missing,
         "libqerb: Encountered error on last libc call: No such file or directory\n"
         "libqerb: open_read(): could not open trace file \"" +
             files.missing + "\n"},
        {"unwritable file", [&](qerb_trace_t* trace) { return open_write(trace, files.unwritable.c_str(), 0); },
         QERB_ERR_FILE, "open_write(): Could not open trace file for writing: \"" + files.unwritable,
         "libqerb: Encountered error on last libc call: No such file or directory\n"
         "libqerb: open_write(): Could not open trace file for writing: \"" +
             files.unwritable + "\n"},
        {"not a trace", open(files.text), QERB_ERR_NOT_QERB,
         "open_read(): Header did not match QERB magic bytes in trace file: " + quote(files.text) +
             ". Not an QERB file or format mismatch?"},
        {"version 0.8 file", open(files.old_version), QERB_ERR_VERSION,
         "open_read(): Trace file in old unsupported format. File: 0.8, minimum supported: 0.9"},
        {"version 1.0 file", open(files.new_version), QERB_ERR_VERSION,
         "open_read(): Trace file format newer than library version. File: 1.0, libqerb version: 0.12"},
        // Fix: the header read's length is checked; a short one is a truncated file.
        {"short header", open(files.short_header), QERB_ERR_FILE,
         "read(): Incomplete record near end of trace file, trace corrupt/truncated? File: " +
             quote(files.short_header)},
        // Warnings change no code and no message.
        {"unknown preset", [](qerb_trace_t* trace) { return qerb_init(trace, 7) != nullptr ? 0 : -1; }, QERB_SUCCESS,
         "", "libqerb (Warning): Unknown configuration preset value: 0x7 - using defaults instead\n"},
        {"first record is a header",
         [&](qerb_trace_t* trace) {
             configure(trace, QERB_CFG_RAW_MODE, 1);
             EXPECT_EQ(open_write(trace, files.written.c_str(), 0), QERB_SUCCESS);
             const auto record = fixture::to_record(fixture::header_bytes(0, 12, 0, 0));
             // A header as first record draws a warning and nothing more: the write succeeds and
             // no message is stored, so the text appears in the printed column alone.
             return write(trace, &record, 1);
         },
         QERB_SUCCESS, "", "libqerb (Warning): write(): First write sequence should not start with a header record.\n"},
    };
}

TEST(libqerb_state, codes_messages_and_standard_error)
{
    // Must outlive the loop, because rows of the table hold references to it.
    const files_t files;
    for (const auto& test : library_cases(files)) {
        SCOPED_TRACE(test.name);
        qerb_trace_t trace;
        qerb_init(&trace, 0);
        // The rows for failed opens expect an extra line describing the last libc error. Clearing
        // errno keeps a value left by an earlier case or by the fixtures out of the comparison.
        errno = 0;
        fixture::stderr_capture_t capture;
        const auto code = test.act(&trace);
        // Taken before the close below, so that nothing close might print counts towards the case.
        const auto printed = capture.text();
        if (trace.open) {
            close(&trace);
        }

        // These checks run after the close, so they also require a successful close to keep the
        // stored code and message. "write while reading", for example, must still show
        // QERB_ERR_WRITE_ON_READ here.
        EXPECT_EQ(code, test.code);
        if (!test.message.empty()) {
            EXPECT_EQ(trace.last_error, test.code);
            ASSERT_NE(trace.last_message, nullptr);
            EXPECT_EQ(std::string(trace.last_message), test.message);
        } else {
            EXPECT_EQ(trace.last_message, nullptr);
        }
        // Without an explicit text, a stored message must appear once with its prefix and a
        // newline, and a row without a message must print nothing at all. The comparison is exact,
        // so extra output fails too.
        EXPECT_EQ(printed, test.printed.value_or(test.message.empty() ? "" : "libqerb: " + test.message + "\n"));
    }
}

TEST(libqerb_state, configuration_is_read_back)
{
    // read_back is separate from value because a mode key is stored as a flag: zlib mode set to 7
    // reads back as 1.
    struct key_case_t {
        std::int32_t key;
        std::uint64_t value;
        std::uint64_t read_back;
    };
    const key_case_t cases[] = {
        {QERB_CFG_RAW_MODE, 1, 1},  {QERB_CFG_RAW_MODE, 0, 0},    {QERB_CFG_ZLIB_MODE, 7, 1},
        {QERB_CFG_ZLIB_MODE, 0, 0}, {QERB_CFG_ERROR_LEVEL, 2, 2}, {QERB_CFG_VERBOSE_LEVEL, 1, 1},
        {QERB_CFG_VERSION, 11, 11},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.key);
        qerb_trace_t trace;
        qerb_init(&trace, 0);
        ASSERT_EQ(configure(&trace, test.key, test.value), QERB_SUCCESS);
        // 99 is not an expected result of any row, so a get_config that reports success without
        // storing a value is noticed.
        std::uint64_t value = 99;
        ASSERT_EQ(get_config(&trace, test.key, &value), QERB_SUCCESS);
        EXPECT_EQ(value, test.read_back);
    }

    // A refused value leaves the previous one.
    qerb_trace_t trace;
    qerb_init(&trace, 0);
    // Level 0 silences the refusal that the next line provokes on purpose.
    configure(&trace, QERB_CFG_ERROR_LEVEL, 0);
    configure(&trace, QERB_CFG_VERSION, 13);
    std::uint64_t version = 0;
    get_config(&trace, QERB_CFG_VERSION, &version);
    EXPECT_EQ(version, 12u);
}

TEST(libqerb_state, presets)
{
    struct preset_case_t {
        std::uint64_t preset;
        std::uint64_t error_level;
        std::uint64_t verbose_level;
        std::uint64_t mode_flags;
    };
    // The unknown preset 99 must give the same values as preset 0.
    const preset_case_t cases[] = {{0, 3, 0, 1}, {1, 4, 1, 1}, {2, 3, 0, 0}, {3, 3, 0, 1}, {4, 3, 0, 3}, {99, 3, 0, 1}};
    for (const auto& test : cases) {
        SCOPED_TRACE(test.preset);
        // Swallows the warning for the unknown preset; its text is checked in the table above.
        fixture::stderr_capture_t quiet;
        // Declared after the capture, so the state is destroyed while standard error is still
        // captured, also when a check fails.
        std::unique_ptr<qerb_trace_t, decltype(&qerb_destroy)> trace(qerb_create(test.preset), &qerb_destroy);
        EXPECT_EQ(trace->error_level, test.error_level);
        EXPECT_EQ(trace->verbose_level, test.verbose_level);
        EXPECT_EQ(trace->mode_flags, test.mode_flags);
        EXPECT_EQ(trace->version, 12);
        EXPECT_EQ(trace->last_error, 0);
    }
}

TEST(libqerb_state, error_levels_decide_what_is_printed_and_every_call_returns)
{
    const files_t files;
    // Level 0 prints nothing, level 1 errors, and from level 2 on warnings as well. The loop
    // provokes one of each per level and looks for their different prefixes.
    struct level_case_t {
        std::uint64_t level;
        bool error_printed;
        bool warning_printed;
    };
    const level_case_t cases[] = {
        {0, false, false}, {1, true, false}, {2, true, true}, {3, true, true}, {4, true, true}};
    for (const auto& test : cases) {
        SCOPED_TRACE(test.level);
        qerb_trace_t trace;
        qerb_init(&trace, 0);
        configure(&trace, QERB_CFG_ERROR_LEVEL, test.level);
        configure(&trace, QERB_CFG_RAW_MODE, 1);
        errno = 0;
        fixture::stderr_capture_t capture;
        // Fatal levels print and return: the process goes on to the next call.
        EXPECT_EQ(configure(&trace, QERB_CFG_VERSION, 9), QERB_ERR_VERSION);
        // Succeeds on the same state right after the refused version, at each level.
        EXPECT_EQ(open_write(&trace, files.written.c_str(), 0), QERB_SUCCESS);
        const auto record = fixture::to_record(fixture::header_bytes(0, 12, 0, 0));
        EXPECT_EQ(write(&trace, &record, 1), QERB_SUCCESS);
        EXPECT_EQ(close(&trace), QERB_SUCCESS);
        const auto printed = capture.text();
        EXPECT_EQ(printed.find("libqerb: configure()") != std::string::npos, test.error_printed);
        EXPECT_EQ(printed.find("libqerb (Warning)") != std::string::npos, test.warning_printed);
        // The three successful calls after the refused configure do not reset the stored code, so
        // last_error tells of the latest failure and not of the latest call.
        EXPECT_EQ(trace.last_error, QERB_ERR_VERSION);
    }
}

TEST(libqerb_state, messages_are_cut_at_255_characters)
{
    const temporary_directory_t directory;
    // The lead-in of the message, up to and including the quote, has 40 characters. With a name of
    // 300 the full text is well over 255, and the cut leaves the first 215 characters of the path.
    const std::string path = (directory / std::string(300, 'a')).string();
    qerb_trace_t trace;
    qerb_init(&trace, 0);
    fixture::stderr_capture_t capture;
    EXPECT_EQ(open_read(&trace, path.c_str()), QERB_ERR_FILE);
    const std::string message = trace.last_message;
    EXPECT_EQ(message.size(), 255u);
    EXPECT_EQ(message, ("open_read(): could not open trace file \"" + path).substr(0, 255));
    // The terminator sits at index 255, so the buffer needs 256 bytes for a message of full
    // length.
    EXPECT_EQ(trace.message_buffer[255], '\0');
}

TEST(libqerb_state, a_failed_open_leaves_the_state_fresh)
{
    const files_t files;
    qerb_trace_t trace;
    qerb_init(&trace, 0);
    configure(&trace, QERB_CFG_ERROR_LEVEL, 0);
    EXPECT_EQ(open_read(&trace, files.text.c_str()), QERB_ERR_NOT_QERB);
    EXPECT_FALSE(trace.open);
    EXPECT_EQ(trace.file.descriptor, -1);
    // The mode and version are the file's only after a successful open.
    EXPECT_EQ(trace.mode_flags, 1u);
    // The same state can be opened after a failed attempt, whereas one that was opened
    // successfully and then closed refuses a second open.
    ASSERT_EQ(open_read(&trace, files.raw.c_str()), QERB_SUCCESS);
    std::uint64_t raw = 0;
    get_config(&trace, QERB_CFG_RAW_MODE, &raw);
    // The flags were 1 before this open; raw.qerb has mode flags 0, so the raw key now reads 1.
    EXPECT_EQ(raw, 1u);
    EXPECT_EQ(close(&trace), QERB_SUCCESS);
}

TEST(libqerb_state, the_verbose_level_prints_the_end_of_file_note)
{
    const files_t files;
    qerb_trace_t trace;
    // Preset 1 sets verbose level 1, which the note needs; preset 0 leaves it at 0.
    qerb_init(&trace, 1);
    ASSERT_EQ(open_read(&trace, files.raw.c_str()), QERB_SUCCESS);
    std::vector<qerb_record_t> records(8);
    fixture::stderr_capture_t capture;
    // Eight slots are offered and two records exist, the file header being the first. The short
    // count is no error by itself; the next read returns 0 and sets QERB_END_OF_TRACE without a
    // message.
    EXPECT_EQ(read(&trace, records.data(), records.size()), 2u);
    EXPECT_EQ(read(&trace, records.data(), records.size()), 0u);
    EXPECT_EQ(trace.last_error, QERB_END_OF_TRACE);
    EXPECT_EQ(trace.last_message, nullptr);
    EXPECT_NE(capture.text().find("ReadFile(): Hit EOF on trace file: \"" + files.raw + "\"\n"), std::string::npos);
    close(&trace);
}

// Covers a state that was never opened and one destroyed straight after a successful open, without
// a close. Both must return QERB_SUCCESS.
TEST(libqerb_state, destroy_frees_a_state_that_holds_no_open_file)
{
    const files_t files;
    auto* trace = qerb_create(0);
    EXPECT_EQ(qerb_destroy(trace), QERB_SUCCESS);
    trace = qerb_create(0);
    ASSERT_EQ(open_read(trace, files.raw.c_str()), QERB_SUCCESS);
    EXPECT_EQ(qerb_destroy(trace), QERB_SUCCESS);
}

} // namespace
} // namespace vantor::qerb
