/*
 * Checks the text that write_summary_txt puts into summary.txt. Each content test passes plain
 * values to summary_of, which writes the file into a fresh temporary directory and returns its
 * contents for comparison. The date line depends on the process-wide TZ variable, so a test that
 * checks it must construct a time_zone_t first and keep it alive until the file has been written.
 * The golden test also compares its date with the output of date(1) where that command works, and
 * the last test expects a throw instead of a file.
 */
#include "analysis/db/write/metadata/summary_txt_writer.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "temporary_directory.hpp"

namespace vantor::analysis {
namespace {

using ozqformat::pass_one::first_summary_t;
using ozqformat::pass_one::metadata_records_t;
using ozqformat::pass_one::summary_attributes_t;
using testing::read_text_file;
using testing::temporary_directory_t;

// Runs the test's body with TZ set, restoring the previous zone after.
class time_zone_t {
public:
    explicit time_zone_t(const char* zone)
    {
        // The value is copied at once because the setenv below may invalidate the pointer that
        // getenv returned.
        if (const char* previous = std::getenv("TZ")) {
            previous_ = previous;
        }
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    // A copy would restore the zone a second time from its own destructor, so copying is ruled
    // out.
    time_zone_t(const time_zone_t&) = delete;
    time_zone_t& operator=(const time_zone_t&) = delete;
    ~time_zone_t()
    {
        // An unset TZ selects the system's default zone while an empty one does not, so a variable
        // that was absent is removed again, not set to "". The final tzset makes the C library
        // take up the restored state.
        if (previous_) {
            ::setenv("TZ", previous_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    // Empty when TZ was not set at construction.
    std::optional<std::string> previous_;
};

std::string summary_of(std::int64_t duration, const db::device_cpus_t& cores,
                       const std::optional<first_summary_t>& first, const summary_attributes_t& attributes,
                       const metadata_records_t& metadata)
{
    temporary_directory_t directory;
    write_summary_txt(directory.path(), duration, cores, first, attributes, metadata);
    // The text is read into the return value before directory is destroyed at the end of the
    // function.
    return read_text_file(directory / "summary.txt");
}

// date(1) as the outside reading of the same instant.
std::optional<std::string> date_utc(std::int64_t seconds)
{
    // The @ form takes seconds since the epoch. Where date rejects it, the error text is dropped
    // and the exit status leads to nullopt.
    const std::string command = "date -u -d @" + std::to_string(seconds) + " '+%a %b %d %H:%M:%S %Z %Y' 2>/dev/null";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return std::nullopt;
    }
    char line[128] = {};
    const bool read = std::fgets(line, sizeof(line), pipe) != nullptr;
    // pclose stands first so that the pipe is closed and the child reaped even when nothing was
    // read.
    if (::pclose(pipe) != 0 || !read) {
        return std::nullopt;
    }
    std::string text(line);
    // fgets keeps the line's newline, which the comparison text must not contain.
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return text;
}

TEST(summary_txt, golden)
{
    const time_zone_t utc("UTC");
    const std::int64_t wallclock = 1700000000'123456789;
    db::device_cpus_t cores;
    // Core 3 is inserted before core 0, yet the expected text lists 0 first. Without a topology
    // the brackets hold null.
    cores[vm_uid_t{0}][3] = {cluster_no_t{1}, {std::nullopt, "N", 0xd05, 0xFFFFFFFF}};
    // The topology {0, 1, 3, 0} is printed as [0:1.3.0], and 0x00d05 loses its leading zeros.
    cores[vm_uid_t{0}][0] = {cluster_no_t{0}, {db::cpu_topology_t{0, 1, 3, 0}, "Little core", 0x00d05, 0}};
    cores[vm_uid_t{2}][1] = {cluster_no_t{0}, {std::nullopt, "", 0, 0}};
    // The names are out of order here and sorted in the output. An empty value leaves the name
    // alone on its line, and quotes inside a value are not escaped.
    const summary_attributes_t attributes{
        {vm_uid_t{0}, {{"uname", "Linux 6.1 x"}, {"empty", ""}, {"a key", "a 'value'"}}},
        {vm_uid_t{1}, {{"nosync", "1"}}},
    };
    // Numbers 0 and 1 print as 'edition' and 'suite', while 7 has no name and prints as '7'. The
    // records come out by VM and then number, and the UTF-8 bytes pass through unchanged.
    const metadata_records_t metadata{
        {vm_uid_t{0}, 1, "X"}, {vm_uid_t{0}, 0, "Ed"}, {vm_uid_t{0}, 7, "X"}, {vm_uid_t{1}, 0, "\xC3\xA9"}};
    const std::string text = summary_of(
        2'500'000'001, cores, first_summary_t{wallclock, 3'000'000'000, -1'500'000'000, 42}, attributes, metadata);
    const std::string expected = "Capture\n"
                                 "duration: 2.500000001 s\n"
                                 "\n"
                                 "Metadata\n"
                                 "vm #0 'edition': 'Ed'\n"
                                 "vm #0 'suite': 'X'\n"
                                 "vm #0 '7': 'X'\n"
                                 "vm #1 'edition': '\xC3\xA9'\n"
                                 "\n"
                                 "Target\n"
                                 "system date: Tue Nov 14 22:13:20 UTC 2023\n"
                                 "uptime: 3.000000000\n"
                                 "monotonic delta: -1.500000000\n"
                                 "clock monotonic start: 0.000000042\n"
                                 "time of day since Unix epoch: 1700000000123456789 ns\n"
                                 "VM Attributes: vm #0\n"
                                 "'a key': 'a 'value''\n"
                                 "'empty'\n"
                                 "'uname': 'Linux 6.1 x'\n"
                                 "VM Attributes: vm #1\n"
                                 "'nosync': '1'\n"
                                 "Core details:\n"
                                 "core (cpu):0:0: Little core (0xd05) [0:1.3.0]\n"
                                 "core (cpu):1:3: N (0xd05) [null]\n"
                                 "core (cpu):0:1:  (0x0) [null]\n";
    EXPECT_EQ(text, expected);
    // The division drops the fraction, 1700000000123456789 ns becoming 1700000000 s, as the
    // printed date has whole seconds.
    if (const auto date = date_utc(wallclock / 1'000'000'000)) {
        EXPECT_NE(text.find("system date: " + *date + "\n"), std::string::npos) << *date;
    } else {
        GTEST_LOG_(WARNING) << "date(1) is not available; the date line is checked against the golden text only";
    }
}

TEST(summary_txt, sections_without_data)
{
    const time_zone_t utc("UTC");
    // The section headings stay when there is nothing to list under them.
    EXPECT_EQ(summary_of(0, {}, std::nullopt, {}, {}),
              "Capture\nduration: 0.000000000 s\n\nMetadata\n\nTarget\nCore details:\n");
    // One VM 0 is "the capture"; one other VM keeps its number.
    EXPECT_EQ(summary_of(-1'500'000'000, {}, first_summary_t{0, 0, 0, std::nullopt}, {{vm_uid_t{0}, {{"k", "v"}}}}, {}),
              "Capture\nduration: -1.500000000 s\n\nMetadata\n\nTarget\n"
              "system date: Thu Jan 01 00:00:00 UTC 1970\nuptime: 0.000000000\nmonotonic delta: 0.000000000\n"
              "time of day since Unix epoch: 0 ns\nCapture Attributes:\n'k': 'v'\nCore details:\n");
    // A VM with no attributes still gets its heading.
    EXPECT_NE(summary_of(0, {}, std::nullopt, {{vm_uid_t{3}, {}}}, {}).find("VM Attributes: vm #3\n"),
              std::string::npos);
}

TEST(summary_txt, the_date_is_local_time)
{
    // POSIX zone strings count the offset westwards, so "UTC-2" is a zone named UTC two hours
    // ahead of real UTC. Instant 0 therefore prints as 02:00:00 while the zone name still reads
    // UTC.
    const time_zone_t zone("UTC-2");
    const std::string text = summary_of(0, {}, first_summary_t{0, 0, 0, std::nullopt}, {}, {});
    EXPECT_NE(text.find("system date: Thu Jan 01 02:00:00 UTC 1970\n"), std::string::npos) << text;
}

TEST(summary_txt, an_unwritable_directory_fails)
{
    temporary_directory_t directory;
    // The subdirectory is never created, so the file cannot be opened there. The type of the
    // exception is left open.
    EXPECT_ANY_THROW(write_summary_txt(directory / "missing", 0, {}, std::nullopt, {}, {}));
}

} // namespace
} // namespace vantor::analysis
