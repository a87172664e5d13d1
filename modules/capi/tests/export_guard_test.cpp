/*
 * Drives run_export with bodies that throw or return, and checks the status that comes out
 * together with the record that reaches the log. A table pairs each exception with its status and
 * its text, or with no text where nothing may be logged. Every case runs under a fresh recording
 * sink, so the records seen belong to that case alone. Two further tests cover a body that returns
 * normally and a minimum level that holds errors back.
 */
#include <gtest/gtest.h>

#include <boost/filesystem/exception.hpp>
#include <boost/system/system_error.hpp>
#include <functional>
#include <ios>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "capi-core/export_guard.hpp"
#include "core/assertion_failure.hpp"
#include "core/codec_error.hpp"
#include "recording_log_sink.hpp"

namespace vantor::capi {
namespace {

// Compared as a whole string, so the record has to carry the guard's own location and not that of
// the code that threw.
constexpr const char* guard_file = "modules/capi/src/capi-core/export_guard.cpp";

struct exception_case_t {
    const char* name;
    // Has to throw: if it returned, the body would go on to give ZQ_STATUS_OK, which no case
    // expects.
    std::function<void()> raise;
    zq_status_t status;
    // The logged text, built from the exception's own what() where the
    // standard library or Boost words it.
    std::function<std::optional<std::string>()> logged;
};

// The expected text takes what() from the very object that is thrown, so a different wording in
// another standard library or Boost does not break the test.
template <typename exception_t>
std::string what_of(const exception_t& exception)
{
    return exception.what();
}

// Order matters because the classes are related: ios_base::failure is a std::system_error, which
// is a std::runtime_error. If a handler for a base came first, the "io" case would be logged with
// the system prefix, and the text comparison would catch it.
TEST(export_guard, maps_each_exception_kind_in_order_and_logs_its_text)
{
    const codec_exception_t codec(codec_error_t::invalid_captured_xml, "bad root");
    // The two numbers differ on purpose for the check: the logged location ends in ":41", so the
    // last argument is the line and 25 must not appear in its place.
    const assertion_failure_t assertion("n <= size", source_location_t("modules/db/src/reader.cpp", 25, 41));
    // One path holds an ampersand and the other is empty, which covers the escaping and the
    // quoting of an empty path.
    const boost::filesystem::filesystem_error filesystem(
        "open", "a&b", "", boost::system::errc::make_error_code(boost::system::errc::permission_denied));
    const boost::system::system_error boost_system(
        boost::system::errc::make_error_code(boost::system::errc::no_such_file_or_directory), "stat");
    // Built from a message alone, the exception gets the default code io_errc::stream, which is
    // the "iostream:1" in the expected text.
    const std::ios_base::failure io("read failed");
    const std::system_error system(std::make_error_code(std::errc::invalid_argument), "mmap");

    const exception_case_t cases[] = {
        {"bad_alloc", [] { throw std::bad_alloc(); }, ZQ_STATUS_OUT_OF_MEMORY, [] { return std::nullopt; }},
        {"codec", [&] { throw codec; }, ZQ_STATUS_UNSPECIFIED_ERROR,
         [&] { return "Unexpected processing exception: ozqformat::codec_error:6: " + what_of(codec); }},
        {"assertion", [&] { throw assertion; }, ZQ_STATUS_UNSPECIFIED_ERROR,
         [] { return std::string("Assertion failure: n <= size @ modules/db/src/reader.cpp:41"); }},
        {"filesystem", [&] { throw filesystem; }, ZQ_STATUS_UNSPECIFIED_ERROR,
         [&] {
             // Boost prints paths in quotes with & as the escape character, so the single & of the
             // path comes out doubled.
             return "Unexpected filesystem exception: generic:13: " + what_of(filesystem) +
                    ", path1=\"a&&b\", path2=\"\"";
         }},
        {"boost system", [&] { throw boost_system; }, ZQ_STATUS_UNSPECIFIED_ERROR,
         [&] { return "Unexpected system exception: generic:2: " + what_of(boost_system); }},
        {"io", [&] { throw io; }, ZQ_STATUS_UNSPECIFIED_ERROR,
         [&] { return "Unexpected io exception: iostream:1: " + what_of(io); }},
        {"system", [&] { throw system; }, ZQ_STATUS_UNSPECIFIED_ERROR,
         [&] { return "Unexpected system exception: generic:22: " + what_of(system); }},
        {"runtime", [] { throw std::runtime_error("zip damaged"); }, ZQ_STATUS_UNSPECIFIED_ERROR,
         [] { return std::string("Unexpected exception: zip damaged"); }},
        {"logic (no handler of its own)", [] { throw std::logic_error("unreachable"); }, ZQ_STATUS_UNSPECIFIED_ERROR,
         [] { return std::nullopt; }},
        {"not an exception class", [] { throw 42; }, ZQ_STATUS_UNSPECIFIED_ERROR, [] { return std::nullopt; }},
    };

    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        const testing::recording_log_sink_t sink;
        const zq_status_t status = run_export([&] {
            test_case.raise();
            return ZQ_STATUS_OK;
        });
        EXPECT_EQ(status, test_case.status);

        const auto records = sink.records();
        // No value means that the guard must map the status without logging: bad_alloc,
        // logic_error and the thrown int. There is no record to look at then, so the case ends
        // here.
        const std::optional<std::string> expected = test_case.logged();
        if (!expected) {
            EXPECT_TRUE(records.empty());
            continue;
        }
        // Asserted and not just expected, because the lines below index the first record.
        ASSERT_EQ(records.size(), 1U);
        EXPECT_EQ(records[0].level, logging::log_level_t::error);
        EXPECT_EQ(records[0].text, *expected);
        EXPECT_EQ(records[0].file, guard_file);
    }
}

// With no exception the guard returns the body's status as it is, even one that is not OK, and
// logs nothing.
TEST(export_guard, passes_the_body_status_through)
{
    const testing::recording_log_sink_t sink;
    EXPECT_EQ(run_export([] { return ZQ_STATUS_NO_DATA; }), ZQ_STATUS_NO_DATA);
    EXPECT_TRUE(sink.records().empty());
}

TEST(export_guard, logs_only_when_the_minimum_level_lets_errors_through)
{
    const testing::recording_log_sink_t sink;
    // Error lies below fatal, so the guard's record is held back while its status still has to be
    // mapped. The level is global, so the old value goes back straight after the call, before
    // anything is checked.
    const auto saved = logging::global_min_level.exchange(logging::log_level_t::fatal);
    // The return type is spelled out because a body that only throws would be deduced to return
    // void.
    const zq_status_t status = run_export([]() -> zq_status_t { throw std::runtime_error("quiet"); });
    logging::global_min_level = saved;
    EXPECT_EQ(status, ZQ_STATUS_UNSPECIFIED_ERROR);
    EXPECT_TRUE(sink.records().empty());
}

} // namespace
} // namespace vantor::capi
