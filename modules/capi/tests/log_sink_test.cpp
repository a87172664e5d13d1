/*
 * Tests the log callback of the C interface from the caller's side, and what opening and closing a
 * library does to process-wide state: the global log sink, the global locale and LLVM's
 * disassemblers. A recorder passes itself as user data, and a static callback copies what it is
 * given into that recorder. Many tests put a recording sink in place first, open a library, log
 * one probe record and look at which side received it. The order matters, because an open replaces
 * the sink found at that moment and the close puts that one back.
 */
#include <gtest/gtest.h>

#include <llvm-c/Disassembler.h>

#include <boost/locale/info.hpp>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <locale>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "capi-core/library_exports.hpp"
#include "capi-impl/capi_log_sink.hpp"
#include "core/logging/logging.hpp"
#include "recording_log_sink.hpp"

namespace vantor::capi {
namespace {

using logging::log_level_t;

// Owns copies of the two strings, so a record can be checked long after the callback that
// delivered it has returned.
struct callback_record_t {
    std::int32_t level;
    std::int64_t time_ms;
    std::string text;
    std::string file;
    std::int32_t line;
};

// The caller's side of the log callback.
struct log_callback_recorder_t {
    std::vector<callback_record_t> records;

    static void callback(void* user_data, std::int32_t level, std::int64_t time_ms, const char* message,
                         std::uint64_t message_length, const char* file, std::uint64_t file_length, std::int32_t line)
    {
        // Both strings are built from pointer and length, so a zero inside the text is kept. The
        // cast is valid only because settings() and the direct sink tests pass a recorder as user
        // data.
        static_cast<log_callback_recorder_t*>(user_data)->records.push_back(
            {level, time_ms, std::string(message, message_length), std::string(file, file_length), line});
    }

    // Hands out this object's own address, so the recorder must stay where it is, and alive, until
    // the library is closed or its sink is uninstalled.
    zq_open_settings_t settings() { return {this, callback}; }

    std::vector<std::string> texts() const
    {
        std::vector<std::string> result;
        for (const auto& record : records) {
            result.push_back(record.text);
        }
        return result;
    }
};

// The probe of these tests: one warning given straight to the dispatcher, without the stream
// macro. Whichever sink is global at that moment receives it.
void log_text(const std::string& text)
{
    logging::dispatch_log_record(log_level_t::warning, VANTOR_CURRENT_LOCATION(), text.data(), text.size());
}

TEST(capi_log_sink, hands_records_on_with_level_and_time_as_the_callback_takes_them)
{
    // The level is a plain integer so that rows can hold values that name no log level; it is cast
    // only when written.
    struct case_t {
        std::int32_t level;
        std::int64_t timestamp_ns;
        std::int32_t delivered_level;
        std::int64_t delivered_ms;
    };
    // Levels 0, 2, 5 and 6 pass unchanged, while 7, -1 and the smallest integer all arrive as 3.
    // Nanoseconds become milliseconds by division that drops the fraction towards zero: 1'999'999
    // gives 1, and -1'999'999 gives -1 where rounding down would give -2. The largest timestamp
    // must come through without overflowing.
    const case_t cases[] = {
        {0, 0, 0, 0},
        {6, 1'999'999, 6, 1},
        {5, 2'000'000, 5, 2},
        {7, 5'000'000'000, 3, 5'000},
        {-1, 999'999, 3, 0},
        {std::numeric_limits<std::int32_t>::min(), -1'999'999, 3, -1},
        {2, std::numeric_limits<std::int64_t>::max(), 2, std::numeric_limits<std::int64_t>::max() / 1'000'000},
    };
    log_callback_recorder_t recorder;
    impl::capi_log_sink_t sink(log_callback_recorder_t::callback, &recorder);
    // 13 characters, the zero and 7 more make 21. Built without the length, the string would end
    // after "with" and the test would prove nothing about embedded zeros.
    const std::string text("a record with\0 a zero", 21); // the length, not a terminator, ends it
    // 31 is the number of characters in the path, and 77 is the line the callback must report.
    const source_location_t location("modules/analysis/src/report.cpp", 31, 77);
    for (const auto& test_case : cases) {
        sink.write(9, static_cast<log_level_t>(test_case.level), test_case.timestamp_ns, location, text.data(),
                   text.size());
    }
    // Asserted rather than expected, since the loop below indexes the records and would read past
    // the end if one were missing.
    ASSERT_EQ(recorder.records.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(recorder.records[i].level, cases[i].delivered_level);
        EXPECT_EQ(recorder.records[i].time_ms, cases[i].delivered_ms);
        EXPECT_EQ(recorder.records[i].text, text);
        EXPECT_EQ(recorder.records[i].file, "modules/analysis/src/report.cpp");
        EXPECT_EQ(recorder.records[i].line, 77);
    }

    // With no function to call, write must return quietly even though the user data is valid, so
    // the count stays as it was.
    impl::capi_log_sink_t without_callback(nullptr, &recorder);
    without_callback.write(9, log_level_t::error, 0, location, text.data(), text.size());
    EXPECT_EQ(recorder.records.size(), std::size(cases));
}

// What an open library's callback receives: stream-style records from
// warning up only, since their minimum level stays at warning whatever the
// interface is asked, and printf-style records at every level.
TEST(zq_open, the_callback_gets_records_from_warning_up_and_printf_records_at_every_level)
{
    const testing::recording_log_sink_t original;
    const log_level_t minimum = logging::global_min_level.load();
    // The list of delivered records below holds only for this minimum; another one would let
    // different stream records through.
    ASSERT_EQ(minimum, log_level_t::warning);
    log_callback_recorder_t recorder;
    zq_library_t* library = nullptr;
    ASSERT_EQ(zq_open(recorder.settings(), &library, ZQ_API_VERSION), ZQ_STATUS_OK);
    EXPECT_EQ(logging::global_min_level.load(), minimum);
    VANTOR_LOG(trace) << "stream trace";
    VANTOR_LOG(debug) << "stream debug";
    VANTOR_LOG(plain) << "stream plain";
    VANTOR_LOG(info) << "stream info";
    VANTOR_LOG(warning) << "stream warning";
    VANTOR_LOG(error) << "stream error";
    VANTOR_LOG(fatal) << "stream fatal";
    VANTOR_LOG_PRINTF(trace, "printf %s", "trace");
    VANTOR_LOG_PRINTF(debug, "printf %s", "debug");
    VANTOR_LOG_PRINTF(info, "printf %s", "info");
    zq_close(&library);
    EXPECT_EQ(logging::global_min_level.load(), minimum);

    // Six of the ten records arrive, in the order logged. The stream records for trace, debug,
    // plain and info are missing, yet the printf records for trace, debug and info are there.
    EXPECT_EQ(recorder.texts(), (std::vector<std::string>{"stream warning", "stream error", "stream fatal",
                                                          "printf trace", "printf debug", "printf info"}));
    // Compared with the public header's constants, so the numbers a C caller sees are tied to the
    // levels named in the macros above.
    std::vector<std::int32_t> levels;
    for (const auto& record : recorder.records) {
        levels.push_back(record.level);
    }
    EXPECT_EQ(levels, (std::vector<std::int32_t>{ZQ_LOG_WARNING, ZQ_LOG_ERROR, ZQ_LOG_FATAL, ZQ_LOG_TRACE, ZQ_LOG_DEBUG,
                                                 ZQ_LOG_INFO}));
}

// The global C++ locale is the process's: the open makes it the
// environment's locale as boost.locale generates it, and the close leaves
// it so.
TEST(zq_open, sets_the_global_locale_and_the_close_leaves_it)
{
    // Starts from the classic locale because an earlier test in this process may have opened a
    // library, and the close does not undo the locale. The previous one is kept for the last line
    // of the test.
    const std::locale before = std::locale::global(std::locale::classic());
    // The info facet serves as the mark of a locale generated by boost.locale: the classic locale
    // lacks it, so finding it later shows that the open changed the global one.
    ASSERT_FALSE(std::has_facet<boost::locale::info>(std::locale()));
    zq_open_settings_t settings{};
    zq_open_settings_get_default(&settings);
    zq_library_t* library = nullptr;
    ASSERT_EQ(zq_open(settings, &library, ZQ_API_VERSION), ZQ_STATUS_OK);
    EXPECT_TRUE(std::has_facet<boost::locale::info>(std::locale()));
    zq_close(&library);
    EXPECT_TRUE(std::has_facet<boost::locale::info>(std::locale()));
    std::locale::global(before);
}

TEST(zq_open, checks_the_version_before_anything_else_and_installs_nothing_on_refusal)
{
    const testing::recording_log_sink_t original;
    log_callback_recorder_t recorder;
    zq_library_t* library = nullptr;
    // Both the version and the handle pointer are wrong here, and the answer names the version.
    // The third call, with the right version and the same null pointer, gets the invalid argument.
    EXPECT_EQ(zq_open(recorder.settings(), nullptr, 2), ZQ_STATUS_UNEXPECTED_API_VERSION);
    EXPECT_EQ(zq_open(recorder.settings(), &library, 4), ZQ_STATUS_UNEXPECTED_API_VERSION);
    EXPECT_EQ(zq_open(recorder.settings(), nullptr, ZQ_API_VERSION), ZQ_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(library, nullptr);
    log_text("still the original");
    EXPECT_TRUE(recorder.records.empty());
    EXPECT_EQ(original.records().size(), 1U);
}

// The second open replaces the callback, and one close restores the
// sink that was global before the first open; nothing is freed twice.
TEST(zq_open, open_twice_close_once_restores_the_sink_from_before)
{
    const testing::recording_log_sink_t original;
    log_callback_recorder_t first;
    log_callback_recorder_t second;

    zq_library_t* first_library = nullptr;
    zq_library_t* second_library = nullptr;
    ASSERT_EQ(zq_open(first.settings(), &first_library, ZQ_API_VERSION), ZQ_STATUS_OK);
    ASSERT_NE(first_library, nullptr);
    log_text("one");
    ASSERT_EQ(zq_open(second.settings(), &second_library, ZQ_API_VERSION), ZQ_STATUS_OK);
    ASSERT_NE(second_library, nullptr);
    // Each open gives a handle of its own, although only one callback is in force at a time.
    EXPECT_NE(second_library, first_library);
    log_text("two");
    // The close goes back past the first callback: "three" reaches the original sink, not the
    // recorder of the first open.
    zq_close(&second_library);
    EXPECT_EQ(second_library, nullptr);
    log_text("three");

    EXPECT_EQ(first.texts(), std::vector<std::string>{"one"});
    EXPECT_EQ(second.texts(), std::vector<std::string>{"two"});
    ASSERT_EQ(original.records().size(), 1U);
    EXPECT_EQ(original.records()[0].text, "three");

    // The first handle still closes the library, which is closed already.
    zq_close(&first_library);
    EXPECT_EQ(first_library, nullptr);
    log_text("four");
    EXPECT_EQ(original.records().size(), 2U);
}

TEST(zq_open, default_settings_open_a_library_that_drops_every_record)
{
    const testing::recording_log_sink_t original;
    // Filled with a non-null pointer that is never followed, to show that the defaults overwrite
    // the user data rather than leave it.
    zq_open_settings_t settings{reinterpret_cast<void*>(1), nullptr};
    zq_open_settings_get_default(&settings);
    EXPECT_EQ(settings.user_data, nullptr);
    ASSERT_NE(settings.log_callback, nullptr);

    zq_library_t* library = nullptr;
    ASSERT_EQ(zq_open(settings, &library, ZQ_API_VERSION), ZQ_STATUS_OK);
    log_text("ignored");
    zq_close(&library);
    // The library's sink takes the record and drops it; nothing is passed on to the sink it
    // replaced.
    EXPECT_TRUE(original.records().empty());

    // A null callback is accepted as well, and behaves like the default one.
    zq_open_settings_t without_callback{nullptr, nullptr};
    ASSERT_EQ(zq_open(without_callback, &library, ZQ_API_VERSION), ZQ_STATUS_OK);
    log_text("dropped");
    zq_close(&library);
    EXPECT_TRUE(original.records().empty());
}

// A failed open takes its callback out again, and the error goes to
// the sink that is global once the open has given up.
TEST(zq_open, a_failed_open_leaves_no_callback_installed)
{
    struct case_t {
        const char* name;
        // A plain function pointer, which the lambdas below convert to because they capture
        // nothing.
        void (*initialise)();
        zq_status_t status;
        std::vector<std::string> logged;
    };
    const case_t cases[] = {
        {"set-up fails",
         [] { throw std::runtime_error("no locale"); },
         ZQ_STATUS_UNSPECIFIED_ERROR,
         {"Unexpected exception: no locale"}},
        {"set-up runs out of memory", [] { throw std::bad_alloc(); }, ZQ_STATUS_OUT_OF_MEMORY, {}},
    };
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        const testing::recording_log_sink_t original;
        log_callback_recorder_t recorder;
        zq_library_t* library = nullptr;
        // Calls the function that takes the set-up step as an argument, so that a step that throws
        // can be put in its place.
        EXPECT_EQ(open_library(recorder.settings(), &library, ZQ_API_VERSION, test_case.initialise), test_case.status);
        EXPECT_EQ(library, nullptr);
        log_text("after");
        EXPECT_TRUE(recorder.records.empty());

        // The order counts: an error logged by the open must precede the probe. Running out of
        // memory logs nothing, so there "after" stands alone.
        std::vector<std::string> expected = test_case.logged;
        expected.emplace_back("after");
        std::vector<std::string> logged;
        for (const auto& record : original.records()) {
            logged.push_back(record.text);
        }
        EXPECT_EQ(logged, expected);
    }
}

// The exit handler empties the slot it frees from, so a close or a
// second run of the handler afterwards frees nothing (ASan).
TEST(zq_open, the_exit_handler_restores_the_sink_and_frees_once)
{
    const testing::recording_log_sink_t original;
    log_callback_recorder_t recorder;
    zq_library_t* library = nullptr;
    ASSERT_EQ(zq_open(recorder.settings(), &library, ZQ_API_VERSION), ZQ_STATUS_OK);
    // Called directly, and twice, so that the handler's effect can be checked while the process is
    // still running.
    impl::uninstall_log_sink();
    impl::uninstall_log_sink();
    log_text("after exit");
    EXPECT_TRUE(recorder.records.empty());
    EXPECT_EQ(original.records().size(), 1U);
    zq_close(&library);
    EXPECT_EQ(library, nullptr);
}

// A global, because the callback below is registered with null user data and has nowhere else to
// count.
std::int32_t records_before_exit = 0;

void count_record(void*, std::int32_t, std::int64_t, const char*, std::uint64_t, const char*, std::uint64_t,
                  std::int32_t)
{
    ++records_before_exit;
}

// At exit the handler frees the sink of a library that was never closed; a
// double free or a write into a freed sink would abort the child (ASan).
TEST(zq_open, a_process_that_never_closes_exits_cleanly)
{
    // In this style the child runs the test program afresh, so it starts with a zero count and no
    // library opened by an earlier test.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            zq_library_t* library = nullptr;
            if (zq_open({nullptr, count_record}, &library, ZQ_API_VERSION) != ZQ_STATUS_OK) {
                // Leaves without running exit handlers, so a failed open shows as 3. A wrong
                // record count shows as 4, and 0 needs both one record and exit handlers that
                // finish normally.
                std::_Exit(3);
            }
            log_text("before exit");
            std::exit(records_before_exit == 1 ? 0 : 4);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(zq_close, ignores_null_pointers_and_null_handles)
{
    // Two different nulls: no pointer to a handle at all, then a valid pointer to a handle that is
    // null.
    zq_close(nullptr);
    zq_library_t* library = nullptr;
    zq_close(&library);
    EXPECT_EQ(library, nullptr);
}

// Closing shuts the disassemblers' shared state down; the next open must set
// it up again, or image reading after a reopen would find no targets.
TEST(zq_open, a_second_open_sets_the_disassemblers_up_again)
{
    const testing::recording_log_sink_t original;
    zq_open_settings_t settings{};
    zq_open_settings_get_default(&settings);
    zq_library_t* library = nullptr;
    // The first round shows that the targets work after an open, the second that they work again
    // after a close.
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(zq_open(settings, &library, ZQ_API_VERSION), ZQ_STATUS_OK);
        struct target_t {
            const char* triple;
            std::vector<std::uint8_t> code;
        };
        const target_t targets[] = {
            {"aarch64-linux-gnu", {0x1f, 0x20, 0x03, 0xd5}},
            {"thumbv7-linux-gnueabi", {0x00, 0xbf}},
            {"x86_64-linux-gnu", {0x90}},
        };
        for (const auto& target : targets) {
            SCOPED_TRACE(target.triple);
            // LLVM returns null when no target is registered for the triple, which is how a
            // missing set-up would show.
            LLVMDisasmContextRef disassembler = LLVMCreateDisasm(target.triple, nullptr, 0, nullptr, nullptr);
            ASSERT_NE(disassembler, nullptr);
            std::array<char, 64> text{};
            std::vector<std::uint8_t> code = target.code;
            // The result is the number of bytes consumed, 0 if decoding failed, so it must equal
            // the length of the target's single instruction.
            EXPECT_EQ(LLVMDisasmInstruction(disassembler, code.data(), code.size(), 0, text.data(), text.size()),
                      code.size());
            // Searched for rather than compared, since LLVM's text may carry white space or
            // operands around the mnemonic.
            EXPECT_NE(std::string(text.data()).find("nop"), std::string::npos) << text.data();
            // Disposed of before the close below shuts down the state it was created from.
            LLVMDisasmDispose(disassembler);
        }
        zq_close(&library);
    }
}

} // namespace
} // namespace vantor::capi
