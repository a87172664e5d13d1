/*
 * Checks the classification of capture directories against real files in temporary directories. A
 * table covers which marker wins and which contents are accepted; separate tests cover directories
 * and links in place of files, an unparsable captured.xml and the printed names. The contents are
 * tiny, because classification reads no more than the XML attributes and the raw file's header.
 */
#include "captures/capture_type.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "core/codec_error.hpp"
#include "temporary_directory.hpp"
#include "xml_fixture.hpp"

namespace vantor::captures {
namespace {

using testing::temporary_directory_t;
using testing::write_text_file;

// These differ in one respect each: protocol 965 is accepted and 970 is not, while the third has
// the accepted protocol but lacks the perf type.
const std::string perf_supported = "<captured version=\"1\" type=\"perf\" protocol=\"965\"/>";
const std::string perf_unsupported = "<captured version=\"1\" type=\"perf\" protocol=\"970\"/>";
const std::string not_perf = "<captured version=\"1\" protocol=\"965\"/>";

// A big-endian header.
std::string hoskel_header(const char* magic, std::uint8_t version)
{
    // The lengths are explicit because a string built from a bare literal would stop at its first
    // zero byte. Version 2 gives the 8 magic bytes, then 00 00 00 02, then "records": 19 bytes in
    // all. The magic must have at least 8 characters.
    return std::string(magic, 8) + std::string("\0\0\0", 3) + static_cast<char>(version) + "records";
}

capture_type_t type_of(const temporary_directory_t& directory)
{
    return determine_capture_type(analysis::capture_directory_t{directory.path()});
}

TEST(determine_capture_type, by_the_files_present)
{
    struct file_t {
        const char* name;
        std::string content;
    };
    // Rows with two files fix the order of the probes, or show that a rejected captured.xml lets
    // the next marker decide. The hoskel.raw rows expecting unknown range from an unaccepted
    // version to files too short to hold a whole header.
    const struct {
        const char* name;
        std::vector<file_t> files;
        capture_type_t expected;
    } cases[] = {
        {"empty directory", {}, capture_type_t::unknown},
        {"supported ozq", {{"captured.xml", perf_supported}}, capture_type_t::ozq_capture},
        {"captured.xml is tested first",
         {{"captured.xml", perf_supported}, {"qerb-trace.xml", "<x/>"}},
         capture_type_t::ozq_capture},
        {"unsupported protocol beside a qerb trace",
         {{"captured.xml", perf_unsupported}, {"qerb-trace.xml", ""}},
         capture_type_t::qerb_trace},
        {"not perf beside hoskel.raw v2",
         {{"captured.xml", not_perf}, {"hoskel.raw", hoskel_header("HOSKEL64", 2)}},
         capture_type_t::hoskel_capture},
        {"qerb before hoskel",
         {{"qerb-trace.xml", ""}, {"hoskel.raw", hoskel_header("HOSKEL32", 1)}},
         capture_type_t::qerb_trace},
        {"hoskel.raw v4", {{"hoskel.raw", hoskel_header("HOSKEL64", 4)}}, capture_type_t::unknown},
        {"hoskel.raw without a header", {{"hoskel.raw", std::string(64, 'x')}}, capture_type_t::unknown},
        {"empty hoskel.raw", {{"hoskel.raw", ""}}, capture_type_t::unknown},
        {"hoskel.raw of 4 bytes", {{"hoskel.raw", "HOSK"}}, capture_type_t::unknown},
        {"hoskel.raw of the magic alone", {{"hoskel.raw", "HOSKEL64"}}, capture_type_t::unknown},
    };
    for (const auto& c : cases) {
        // A fresh directory for each row keeps the files of one case from deciding the next.
        temporary_directory_t directory;
        for (const auto& file : c.files) {
            write_text_file(directory / file.name, file.content);
        }
        EXPECT_EQ(type_of(directory), c.expected) << c.name;
    }
}

TEST(determine_capture_type, only_regular_files_count)
{
    temporary_directory_t directory;
    // Directories bearing the marker names must be passed over. Were existence enough, the first
    // would be handed to the XML loader.
    std::filesystem::create_directory(directory / "captured.xml");
    std::filesystem::create_directory(directory / "qerb-trace.xml");
    write_text_file(directory / "target.raw", hoskel_header("HOSKEL32", 3));
    std::filesystem::create_symlink(directory / "target.raw", directory / "hoskel.raw");
    // Links are followed: hoskel.raw names a regular file.
    EXPECT_EQ(type_of(directory), capture_type_t::hoskel_capture);

    temporary_directory_t other;
    write_text_file(other / "file", perf_supported);
    // The root itself must be a directory: a regular file is unknown even when its content would
    // pass as a captured.xml.
    EXPECT_EQ(determine_capture_type(analysis::capture_directory_t{other / "file"}), capture_type_t::unknown);
    EXPECT_EQ(determine_capture_type(analysis::capture_directory_t{other / "missing"}), capture_type_t::unknown);
}

TEST(determine_capture_type, an_unreadable_captured_xml_is_an_error)
{
    temporary_directory_t directory;
    write_text_file(directory / "captured.xml", "");
    // This marker would give qerb_trace if the broken captured.xml were merely skipped, so the
    // test also shows that the error stops the search.
    write_text_file(directory / "qerb-trace.xml", "");
    try {
        type_of(directory);
        // Reached only when no exception was thrown.
        FAIL() << "no error";
    } catch (const codec_exception_t& error) {
        EXPECT_EQ(error.code(), codec_error_t::invalid_captured_xml);
        EXPECT_STREQ(error.what(), "captured.xml could not be parsed. XMLError=13: Invalid captured.xml contents");
    }
}

TEST(determine_capture_type, printed_names)
{
    std::ostringstream out;
    // The value 9 matches no enumerator and so exercises the numeric fallback of the output
    // operator.
    out << capture_type_t::ozq_capture << ' ' << capture_type_t::qerb_trace << ' ' << static_cast<capture_type_t>(9);
    EXPECT_EQ(out.str(), "ozq_capture qerb_trace capture_type_t(9)");
}

} // namespace
} // namespace vantor::captures
