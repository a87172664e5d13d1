/*
 * Checks how virtual-machines.xml goes from writer to reader, and what each side does with broken
 * input. The first test compares the saved text exactly, then reads the same directory back; the
 * second makes calls that the writer refuses and looks at what they leave in the document; the
 * third hands the reader files written by hand. The writer stores times as given while the reader
 * turns them into offsets, so the expected numbers on the two sides differ.
 */
#include "analysis/db/read/metadata/db_virtual_machines_metadata_reader.hpp"
#include "analysis/db/write/metadata/db_virtual_machines_metadata_writer.hpp"

#include <gtest/gtest.h>

#include <string>

#include "assertion_text.hpp"
#include "temporary_directory.hpp"
#include "xml_fixture.hpp"

namespace vantor::analysis::db {
namespace {

using ozqformat::capture::delta_timestamp_t;
using testing::assertion_text_of;
using testing::read_text_file;
using testing::temporary_directory_t;
using testing::write_text_file;

const std::string declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

std::string saved(write::virtual_machines_metadata_writer_t& writer, const temporary_directory_t& directory)
{
    writer.save(directory.path());
    // There is no status where xmllint is not installed; the caller's text comparison then stands
    // alone.
    if (const auto status = testing::xmllint(directory / "virtual-machines.xml")) {
        EXPECT_EQ(*status, 0);
    }
    return read_text_file(directory / "virtual-machines.xml");
}

TEST(virtual_machines_metadata, writes_the_attributes_in_order_and_reads_the_time_base_back)
{
    temporary_directory_t directory;
    write::virtual_machines_metadata_writer_t writer;
    writer.add_vm(vm_uid_t{3}, delta_timestamp_t{50}, 0, 1050, 2050, 1100, false);
    writer.add_vm(vm_uid_t{4}, delta_timestamp_t{50}, 0, 1050, 2050, 900, true);
    // A monotonic start of 0 is written out; nullopt, in the next call, leaves the attribute out.
    writer.add_vm(vm_uid_t{5}, delta_timestamp_t::zero, 0, 0, 0, 0, false);
    writer.add_vm(vm_uid_t{6}, delta_timestamp_t{7}, 0, 9, 9, std::nullopt, false);
    EXPECT_EQ(
        saved(writer, directory),
        declaration +
            "<virtual-machines>"
            "<vm uid=\"3\" base=\"0\" start=\"1050\" end=\"2050\" earliest_monotonic_delta=\"50\" "
            "monotonic_start=\"1100\"/>"
            "<vm uid=\"4\" appmode=\"yes\" base=\"0\" start=\"1050\" end=\"2050\" "
            "earliest_monotonic_delta=\"50\" monotonic_start=\"900\"/>"
            "<vm uid=\"5\" base=\"0\" start=\"0\" end=\"0\" earliest_monotonic_delta=\"0\" monotonic_start=\"0\"/>"
            "<vm uid=\"6\" base=\"0\" start=\"9\" end=\"9\" earliest_monotonic_delta=\"7\"/>"
            "</virtual-machines>");
    const auto vms = read::read_virtual_machines_metadata(directory.path());
    ASSERT_EQ(vms.size(), 4u);
    // From the second value on: start less the earliest delta, that delta, end less start,
    // appmode, and the monotonic start less the second value. For uid 3: 1050 - 50 = 1000, 2050 -
    // 1050 = 1000, 1100 - 1000 = 100.
    EXPECT_EQ(vms.at(vm_uid_t{3}), (read::vm_metadata_t{0, 1000, 50, 1000, false, 100}));
    // 100 below zero, in 64-bit two's complement.
    EXPECT_EQ(vms.at(vm_uid_t{4}), (read::vm_metadata_t{0, 1000, 50, 1000, true, static_cast<std::uint64_t>(-100)}));
    EXPECT_EQ(vms.at(vm_uid_t{5}), read::vm_metadata_t{});
    // Start 9 less delta 7 gives 2; an end equal to start is allowed, and no monotonic start gives
    // offset 0.
    EXPECT_EQ(vms.at(vm_uid_t{6}), (read::vm_metadata_t{0, 2, 7, 0, false, 0}));
}

TEST(virtual_machines_metadata, broken_calls_keep_only_uid_and_appmode)
{
    temporary_directory_t directory;
    write::virtual_machines_metadata_writer_t writer;
    // A refused call still leaves its vm element, with uid and appmode but none of the times. Here
    // start 10 lies after end 9.
    EXPECT_EQ(assertion_text_of([&] { writer.add_vm(vm_uid_t{1}, delta_timestamp_t{0}, 0, 10, 9, 5, true); }),
              "start <= end");
    EXPECT_EQ(assertion_text_of([&] { writer.add_vm(vm_uid_t{2}, delta_timestamp_t{-1}, 0, 1, 2, 5, false); }),
              "earliest_monotonic_delta >= delta_timestamp_t::zero");
    EXPECT_EQ(saved(writer, directory),
              declaration + "<virtual-machines><vm uid=\"1\" appmode=\"yes\"/><vm uid=\"2\"/></virtual-machines>");
}

TEST(virtual_machines_metadata, the_reader_is_lenient_about_the_file_and_strict_about_the_rules)
{
    struct case_t {
        const char* name;
        std::string text; // empty: no file
        std::size_t vms;
        std::string assertion;
    };
    // An absent file, malformed text or another root gives no entries and no assertion. A repeated
    // uid or times out of order trip one: start 5 is below the delta 6, and end 4 is below start
    // 5.
    const case_t cases[] = {
        {"no file", "", 0, ""},
        {"malformed", "<virtual-machines><vm", 0, ""},
        {"another root", "<machines><vm uid=\"1\"/></machines>", 0, ""},
        {"a monotonic start that is no number",
         "<virtual-machines><vm uid=\"1\" start=\"5\" end=\"6\" "
         "monotonic_start=\"soon\"/></virtual-machines>",
         1, ""},
        {"the same uid twice", "<virtual-machines><vm uid=\"1\"/><vm uid=\"1\"/></virtual-machines>", 0, "inserted"},
        {"start below the earliest delta",
         "<virtual-machines><vm uid=\"1\" start=\"5\" end=\"6\" earliest_monotonic_delta=\"6\"/></virtual-machines>", 0,
         "start >= earliest_monotonic_delta"},
        {"end before start", "<virtual-machines><vm uid=\"1\" start=\"5\" end=\"4\"/></virtual-machines>", 0,
         "start <= end"},
    };
    for (const auto& c : cases) {
        temporary_directory_t directory;
        if (!c.text.empty()) {
            write_text_file(directory / "virtual-machines.xml", c.text);
        }
        // Stays 0 when an assertion ends the read before the assignment, so the asserting cases
        // expect 0 even with a vm in the file.
        std::size_t vms = 0;
        EXPECT_EQ(assertion_text_of([&] { vms = read::read_virtual_machines_metadata(directory.path()).size(); }),
                  c.assertion)
            << c.name;
        EXPECT_EQ(vms, c.vms) << c.name;
    }
    temporary_directory_t directory;
    write_text_file(directory / "virtual-machines.xml",
                    "<virtual-machines><vm uid=\"1\" start=\"5\" end=\"6\" monotonic_start=\"soon\"/>"
                    "</virtual-machines>");
    // The unreadable number costs only itself: the vm is kept and its offset is 0, as if the
    // attribute were absent.
    EXPECT_EQ(read::read_virtual_machines_metadata(directory.path()).at(vm_uid_t{1}).monotonic_start_offset, 0u);
}

} // namespace
} // namespace vantor::analysis::db
