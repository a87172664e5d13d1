/*
 * Checks the text that the capture state writers produce against what the metadata writers save
 * and the metadata reader gets back. The time-sync test fills one metadata writer with several
 * VMs, saves it to a temporary directory, compares the whole file as a string and then parses it
 * again. The warning test sends one warning down two paths, a metadata writer and a tinyxml2
 * document, and requires identical text.
 */
#include "ozqformat/capture/detail/vm_state_writers.hpp"

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <string>

#include "analysis/db/read/metadata/db_virtual_machines_metadata_reader.hpp"
#include "analysis/db/read/metadata/db_warnings_metadata_reader.hpp"
#include "analysis/db/write/metadata/db_virtual_machines_metadata_writer.hpp"
#include "analysis/db/write/metadata/db_warnings_metadata_writer.hpp"
#include "assertion_text.hpp"
#include "temporary_directory.hpp"
#include "xml_fixture.hpp"

namespace vantor::ozqformat::capture::detail {
namespace {

using testing::read_text_file;
using testing::temporary_directory_t;

TEST(write_timesync_state, writes_the_vms_first_and_last_monotonic_time)
{
    // The expected start is 1000 + 50 = 1050 and the end is 1050 + 1000 = 2050.
    timesync_info_t info;
    info.monotonic_base = 1000;
    info.earliest_monotonic_delta = 50;
    info.duration = 1000;
    info.clock_monotonic_start = 1100;
    timesync_info_t instant = info;
    instant.duration = 0;
    // With no clock start the monotonic_start attribute is left out altogether, not written as
    // zero.
    instant.clock_monotonic_start.reset();
    timesync_info_t unsynced = info;
    // A duration of -1 makes every time zero in the expected text, even though the base, delta and
    // clock start are still set.
    unsynced.duration = -1;

    analysis::db::write::virtual_machines_metadata_writer_t writer;
    write_timesync_state(writer, vm_uid_t{0}, info, false);
    write_timesync_state(writer, vm_uid_t{1}, instant, true);
    write_timesync_state(writer, vm_uid_t{2}, unsynced, false);
    temporary_directory_t directory;
    writer.save(directory.path());
    EXPECT_EQ(read_text_file(directory / "virtual-machines.xml"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><virtual-machines>"
              "<vm uid=\"0\" base=\"0\" start=\"1050\" end=\"2050\" earliest_monotonic_delta=\"50\" "
              "monotonic_start=\"1100\"/>"
              "<vm uid=\"1\" appmode=\"yes\" base=\"0\" start=\"1050\" end=\"1050\" earliest_monotonic_delta=\"50\"/>"
              "<vm uid=\"2\" base=\"0\" start=\"0\" end=\"0\" earliest_monotonic_delta=\"0\" monotonic_start=\"0\"/>"
              "</virtual-machines>");
    const auto vms = analysis::db::read::read_virtual_machines_metadata(directory.path());
    // The file holds base="0", yet 1000 comes back, which equals start minus delta: 1050 - 50. The
    // offset below is 1100 - 1000 = 100.
    EXPECT_EQ(vms.at(vm_uid_t{0}).monotonic_base, info.monotonic_base);
    EXPECT_EQ(vms.at(vm_uid_t{0}).duration, 1000u);
    EXPECT_EQ(vms.at(vm_uid_t{0}).monotonic_start_offset, 100u);

    timesync_info_t negative = info;
    negative.earliest_monotonic_delta = -1;
    EXPECT_EQ(testing::assertion_text_of([&] { write_timesync_state(writer, vm_uid_t{3}, negative, false); }),
              "timesync_info.earliest_monotonic_delta >= delta_timestamp_t::zero");
}

TEST(write_warning_state, appends_a_warning_as_warnings_xml_holds_one)
{
    // The angle brackets make both paths escape markup characters the same way.
    const warning_t warning{"Incomplete Capture", "Some data was lost <here>", warning_category_t::elf_dwarf,
                            warning_severity_t::high};
    temporary_directory_t by_writer;
    analysis::db::write::warnings_metadata_writer_t writer;
    writer.add_warning(warning);
    writer.save(by_writer.path());

    tinyxml2::XMLDocument document;
    // The root element has to exist before the call, which receives only the document and the
    // warning.
    document.InsertEndChild(document.NewElement("warnings"));
    write_warning_state(document, warning);
    // Compact mode adds no line breaks or indentation, which would break the exact comparison.
    tinyxml2::XMLPrinter printer(nullptr, true);
    document.Print(&printer);
    EXPECT_EQ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + std::string(printer.CStr()),
              read_text_file(by_writer / "warnings.xml"));
}

} // namespace
} // namespace vantor::ozqformat::capture::detail
