/*
 * Pins down the numbers, texts and comparison rules of the error types. Codec errors are checked
 * from the category's message table up to the exception that puts a caller's message in front of
 * that text. Assertion failures are checked for the condition, file and line they carry. Texts are
 * compared letter by letter, so renumbering a code or rewording a message fails here.
 */
#include <gtest/gtest.h>

#include <climits>
#include <sstream>
#include <string>
#include <system_error>

#include "core/assertion_failure.hpp"
#include "core/codec_error.hpp"
#include "core/to_underlying_type.hpp"
#include "core/xml/print_xml_error.hpp"

namespace vantor {
namespace {

TEST(codec_error, every_code_has_its_fixed_text)
{
    // The codes are plain integers, so the table fixes the numbering itself and can also hold
    // values outside the enum. 34 is the first number past the known codes; it, the negative ones
    // and both int limits fall back to the same text.
    const std::pair<int, const char*> cases[] = {
        {0, "Could not write metadata file to db"},
        {1, "Incomplete SPE record was received"},
        {2, "Input too short"},
        {3, "An invalid value was received for an activity counter"},
        {4, "Invalid KovNN timeline data was received"},
        {5, "Invalid canary string received in summary message"},
        {6, "Invalid captured.xml contents"},
        {7, "Invalid counter xml element"},
        {8, "Invalid counters.xml contents"},
        {9, "Invalid db metadata file"},
        {10, "Invalid events.xml contents"},
        {11, "Invalid executable path"},
        {12, "Invalid capture frame id received"},
        {13, "Invalid regex was specified for ftrace counter"},
        {14, "Invalid data was received for Dulra ZOLP protocol"},
        {15, "Invalid byte sequence in packed-int field"},
        {16, "Invalid perf_event_attr"},
        {17, "Invalid count received for perf legacy keys record"},
        {18, "Missing perf_event_attr for perf legacy keys record"},
        {19, "An invalid Perfetto Trace message was received"},
        {20, "Invalid read_format value, unable to decode read format record"},
        {21, "Invalid record tag in tagged union field"},
        {22, "Invalid session.xml contents"},
        {23, "Invalid SPE byte sequence was received"},
        {24, "Invalid SPE target description xml"},
        {25, "Invalid tracepoint format"},
        {26, "Invalid version number"},
        {27, "No summary information frame was received"},
        {28, "No tracepoint header_event / header_page received"},
        {29, "Invalid perf data record - no attrib found for id"},
        {30, "Invalid perf data record - no record id found"},
        {31, "Reserved SPE value was receeived"},
        {32, "Invalid hoskel header data"},
        {33, "Invalid GPU Timeline Layer message"},
        {34, "Unknown condition code"},
        {-1, "Unknown condition code"},
        {INT_MIN, "Unknown condition code"},
        {INT_MAX, "Unknown condition code"},
    };
    const std::error_category& category = codec_error_category();
    EXPECT_STREQ(category.name(), "ozqformat::codec_error");
    for (const auto& [code, text] : cases) {
        EXPECT_EQ(category.message(code), text) << code;
    }
}

TEST(codec_error, exception_text_and_code)
{
    const codec_exception_t bare(codec_error_t::invalid_packed_int);
    EXPECT_STREQ(bare.what(), "Invalid byte sequence in packed-int field");
    EXPECT_EQ(bare.code().value(), 15);
    EXPECT_STREQ(bare.code().category().name(), "ozqformat::codec_error");

    // The caller's message comes first, then a colon and the fixed text of the code.
    const codec_exception_t with_message(codec_error_t::invalid_version_number,
                                         "image_metadata_reader_t cannot open this file");
    EXPECT_STREQ(with_message.what(), "image_metadata_reader_t cannot open this file: Invalid version number");

    // An empty message counts as none, so the text does not begin with a stray ": ".
    const codec_exception_t empty_message(codec_error_t::invalid_version_number, "");
    EXPECT_STREQ(empty_message.what(), "Invalid version number");

    const codec_exception_t copy = with_message;
    EXPECT_STREQ(copy.what(), with_message.what());
    EXPECT_EQ(copy.code(), with_message.code());
}

TEST(codec_error, never_equals_a_system_error_of_the_same_number)
{
    // This implicit conversion works only while codec_error_t is registered as an error code enum.
    // It must attach the codec category, since the number 2 alone would be ambiguous.
    const std::error_code codec = codec_error_t::input_too_short; // 2, as ENOENT
    EXPECT_EQ(codec, make_error_code(codec_error_t::input_too_short));
    EXPECT_EQ(codec, codec.default_error_condition());
    EXPECT_NE(codec, std::error_code(2, std::system_category()));
    EXPECT_NE(codec, std::error_code(2, std::generic_category()));
    // Unlike the two lines above, this compares a code with a condition, which asks both
    // categories whether they regard the two as equivalent. The codec category must not claim such
    // a match.
    EXPECT_NE(codec, std::errc::no_such_file_or_directory);
    EXPECT_NE(codec, make_error_code(codec_error_t::incomplete_spe_record));
}

TEST(assertion_failure, carries_the_condition_and_the_place_of_the_check)
{
    const std::size_t n = 5;
    const std::string s = "abc";
    // The offset must lead to the line of the assertion below; inserting a line between them
    // breaks the test.
    const int line = __LINE__ + 2;
    try {
        // With n = 5 and a size of 3 the condition is false, and its source text becomes the
        // message.
        VANTOR_ASSERT(n <= s.size());
        // FAIL keeps the test from passing silently when nothing is thrown, as every other check
        // sits in the handler.
        FAIL() << "no exception";
    } catch (const assertion_failure_t& failure) {
        EXPECT_STREQ(failure.what(), "n <= s.size()");
        // The expected path starts at modules, so it holds no directory of the machine that built
        // the test.
        EXPECT_EQ(failure.location.file_name(), "modules/core/tests/exceptions_test.cpp");
        EXPECT_EQ(failure.location.line, line);
        EXPECT_EQ(describe(failure), "n <= s.size() @ modules/core/tests/exceptions_test.cpp:" + std::to_string(line));
        const assertion_failure_t copy = failure;
        EXPECT_EQ(describe(copy), describe(failure));
    }
}

TEST(assertion_failure, stated_messages_and_passing_checks)
{
    EXPECT_NO_THROW(VANTOR_ASSERT(1 + 1 == 2));
    EXPECT_NO_THROW(VANTOR_ASSERT_MSG(true, "unused"));
    try {
        // The message may be computed and is not limited to a literal.
        VANTOR_ASSERT_MSG(false, std::string("executor is in ") + "consumed state");
        FAIL() << "no exception";
    } catch (const assertion_failure_t& failure) {
        EXPECT_STREQ(failure.what(), "executor is in consumed state");
    }
    EXPECT_THROW(VANTOR_FAIL("Unexpected report_sub_item_t"), assertion_failure_t);
}

TEST(small_helpers, enum_values_and_xml_codes_print_as_numbers)
{
    enum class small_t : std::int8_t { minus = -3 };
    // The value check below would pass for any integer type able to hold -3, so the exact return
    // type is checked at compile time.
    static_assert(std::is_same_v<decltype(to_underlying_type(small_t::minus)), std::int8_t>);
    EXPECT_EQ(to_underlying_type(small_t::minus), -3);
    EXPECT_EQ(to_underlying_type(codec_error_t::invalid_gpu_timeline_layer_message), 33);

    std::ostringstream out;
    // The helper returns the stream it was given, which lets it stand in the middle of a chain:
    // the label goes out first, then the number, then the semicolon.
    xml::print_xml_error(out << "xml result: ", 3) << ';';
    xml::print_xml_error(out, -1);
    EXPECT_EQ(out.str(), "xml result: 3;-1");
}

} // namespace
} // namespace vantor
