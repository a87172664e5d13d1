// The ftrace channels through the real generation: pass one's driver
// indexes an "FTRACE 1" or "FTRACE 2" channel split over three frames, and
// the pass-two driver with its default processors replays it into
// <capture>/db.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "dulra_capture_support.hpp"
#include "external_channel_capture.hpp"
#include "temporary_directory.hpp"
#include "testing/ftrace_page_writer.hpp"

namespace vantor::ozqformat {
namespace {

using ::testing::HasSubstr;
using ::vantor::testing::bytes_t;

// Runs whole generations over captures built in memory and checks the error text that comes back,
// which is empty on success, and in one case the warnings written to the database. Each test makes
// its own temporary directory, builds the channel's bytes as text lines or as binary pages, and
// hands them with this base time to test::generate_external_capture(). Channel times lie just
// after the base: the text lines start at 50.000001 s and the first page at base + 1000 ns. The
// page test also passes a frame with the header texts and the cpu_idle format.
constexpr std::uint64_t base = 50'000'000'000; // the VM's monotonic base, ns

bytes_t text(const std::string& s)
{
    return bytes_t(s.begin(), s.end());
}

std::size_t occurrences(const std::string& text, const std::string& part)
{
    // Each search starts one character after the last hit, not after its end, so overlapping hits
    // count too: "aa" occurs twice in "aaa".
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// Lines around two lost-events notices: the capture's warnings name the loss
// once.
TEST(ftrace_capture, a_text_channel_with_lost_events_warns_once)
{
    const ::vantor::testing::temporary_directory_t directory;
    const std::string lines = "  <idle>-0  [001] d..2  50.000001: cpu_idle: state=1 cpu_id=1\n"
                              "CPU:1 [LOST 3 EVENTS]\n"
                              "  <idle>-0  [001] d..2  50.000002: cpu_idle: state=4294967295 cpu_id=1\n"
                              "CPU:0 [LOST 5 EVENTS]\n"
                              "  sh-40  [000] ....  50.000003: tracing_mark_write: B|40|frame\n";
    ASSERT_EQ(test::generate_external_capture(directory.path(), base, {{"FTRACE 1", text(lines)}}), "");
    // The file is read only when generation succeeded, since the ASSERT above ends the test
    // otherwise.
    const std::string warnings = test::read_text(directory.path() / "db" / "warnings.xml");
    EXPECT_EQ(occurrences(warnings, "Some ftrace data was lost during the capture process."), 1u) << warnings;
}

// ID must match the id that idle_pages() writes into its records, and the offsets 8 and 12 are
// where it puts state and leaves cpu_id.
constexpr std::string_view cpu_idle_format = "name: cpu_idle\nID: 568\nformat:\n"
                                             "\tfield:unsigned short common_type;\toffset:0;\tsize:2;\tsigned:0;\n"
                                             "\tfield:int common_pid;\toffset:4;\tsize:4;\tsigned:1;\n\n"
                                             "\tfield:u32 state;\toffset:8;\tsize:4;\tsigned:0;\n"
                                             "\tfield:u32 cpu_id;\toffset:12;\tsize:4;\tsigned:0;\n\n"
                                             "print fmt: \"\"\n";

// Two pages of cpu_idle records on CPU 0's channel: idle state 2, then its
// exit.
bytes_t idle_pages()
{
    bytes_t pages;
    for (std::uint64_t page = 0; page < 2; ++page) {
        ::vantor::testing::ftrace_page_writer_t writer(base + 1000 * (page + 1));
        for (const std::uint32_t state : {2u, 0xFFFFFFFFu}) {
            // The vector starts as zeros, so the bytes not written below give common_pid 0 and
            // cpu_id 0, which makes these records events of CPU 0.
            bytes_t record(16);
            const std::uint16_t id = 568;
            std::memcpy(record.data(), &id, 2);
            std::memcpy(record.data() + 8, &state, 4);
            // Records are 10 ns apart: on the first page they fall at base + 1010 and base + 1020,
            // on the second at base + 2010 and base + 2020.
            writer.data(10, record);
        }
        const bytes_t bytes = writer.bytes();
        pages.insert(pages.end(), bytes.begin(), bytes.end());
    }
    return pages;
}

TEST(ftrace_capture, a_page_channel_with_its_headers_generates)
{
    const ::vantor::testing::temporary_directory_t directory;
    const bytes_t proc = ::vantor::testing::proc_frame_builder_t(0)
                             .ftrace_header_page(::vantor::testing::ftrace_header_page_text)
                             .ftrace_header_event(::vantor::testing::ftrace_header_event_text)
                             .tracepoint_format(cpu_idle_format)
                             .frame();
    EXPECT_EQ(test::generate_external_capture(directory.path(), base, {{"FTRACE 2", idle_pages()}},
                                              testing::perf_properties(), {}, {proc}),
              "");
}

// Without the kernel's header descriptions no page can be read.
TEST(ftrace_capture, a_page_channel_without_headers_is_code_28)
{
    const ::vantor::testing::temporary_directory_t directory;
    EXPECT_EQ(test::generate_external_capture(directory.path(), base, {{"FTRACE 2", idle_pages()}}),
              "codec 28: No tracepoint header_event / header_page received");
}

} // namespace
} // namespace vantor::ozqformat
