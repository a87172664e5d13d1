/*
 * Checks the devices document from both sides: the writer groups cores under their clusters, and
 * the reader rebuilds the same cluster names and cores. The writer checks and places the cores
 * when it is constructed, and save then puts out the result. Reading forgives a missing or
 * malformed file but treats a repeated cluster or core as a broken invariant.
 */
#include "analysis/db/read/metadata/db_devices_metadata_reader.hpp"
#include "analysis/db/write/metadata/db_devices_metadata_writer.hpp"

#include <gtest/gtest.h>

#include <string>

#include "assertion_text.hpp"
#include "temporary_directory.hpp"
#include "xml_fixture.hpp"

namespace vantor::analysis::db {
namespace {

using testing::assertion_text_of;
using testing::read_text_file;
using testing::temporary_directory_t;
using testing::write_text_file;

// Expected texts start with this and go straight on to the root element, with no line break
// between.
const std::string declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

// The topology comes last here so that it can be left out, although device_cpu_t takes it first.
device_cpu_t cpu(std::uint32_t cluster, std::uint32_t cpuid, std::string name, std::uint32_t relativecoreid,
                 std::optional<cpu_topology_t> topology = std::nullopt)
{
    return {cluster_no_t{cluster}, {topology, std::move(name), cpuid, relativecoreid}};
}

TEST(devices_metadata, writes_cores_under_their_cluster_by_vm_then_number_and_reads_them_back)
{
    const cluster_names_t clusters = {{cluster_no_t{1}, ""}, {cluster_no_t{0}, "Cortex-A55"}};
    // Machines and core numbers are listed out of order, so the order in the file cannot simply be
    // the order given here.
    const device_cpus_t cpus = {
        {vm_uid_t{2}, {{0, cpu(0, 0x123, "little", 0)}}},
        {vm_uid_t{0},
         {{1, cpu(0, 0, "", no_relative_core_id)},
          {0, cpu(0, 0xabcde, "little", 1, cpu_topology_t{0, 1, 2, 0})},
          {4, cpu(1, 0xfffff, "big", 0)}}},
    };
    temporary_directory_t directory;
    write::device_metadata_writer_t writer(clusters, cpus);
    writer.save(directory.path());
    // There may be no status to check, in which case only the text comparison below judges the
    // file.
    if (const auto status = testing::xmllint(directory / "devices.xml")) {
        EXPECT_EQ(*status, 0);
    }
    // Empty names and a CPU id of 0 are left out, while a missing relative core id is written as
    // 4294967295. CPU ids are padded to five hex digits, so 0x123 becomes 0x00123.
    EXPECT_EQ(read_text_file(directory / "devices.xml"),
              declaration +
                  "<devices><clusters>"
                  "<cluster id=\"0\" name=\"Cortex-A55\">"
                  "<cpu vm=\"0\" no=\"0\" cpuid=\"0xabcde\" name=\"little\" relativecoreid=\"1\">"
                  "<topology id=\"0\" cluster=\"1\" core=\"2\" thread=\"0\"/></cpu>"
                  "<cpu vm=\"0\" no=\"1\" relativecoreid=\"4294967295\"/>"
                  "<cpu vm=\"2\" no=\"0\" cpuid=\"0x00123\" name=\"little\" relativecoreid=\"0\"/>"
                  "</cluster>"
                  "<cluster id=\"1\"><cpu vm=\"0\" no=\"4\" cpuid=\"0xfffff\" name=\"big\" relativecoreid=\"0\"/>"
                  "</cluster>"
                  "</clusters></devices>");
    EXPECT_EQ(read::read_device_metadata(directory.path()), (device_metadata_t{clusters, cpus}));
}

TEST(devices_metadata, cores_of_unnamed_clusters_are_a_broken_invariant_unless_no_cluster_is_named)
{
    // Compared with the text of the failed condition, so it has to follow the writer's source
    // character for character.
    const char* const rule = "(cluster_names.empty() && (cluster_no == cluster_no_t(0))) || "
                             "(cluster_names.count(cluster_no) > 0)";
    const device_cpus_t in_cluster_0 = {{vm_uid_t{0}, {{0, cpu(0, 1, "a", 0)}}}};
    const device_cpus_t in_cluster_1 = {{vm_uid_t{0}, {{0, cpu(1, 1, "a", 0)}}}};
    // The constructor alone must fail. Without names only cluster 0 is allowed, and this core is
    // in cluster 1.
    EXPECT_EQ(assertion_text_of([&] { write::device_metadata_writer_t({}, in_cluster_1); }), rule);
    EXPECT_EQ(assertion_text_of([&] {
                  write::device_metadata_writer_t({{cluster_no_t{0}, "x"}}, in_cluster_1);
              }),
              rule);

    // No cluster names: cores of cluster 0 are accepted, but none is written.
    temporary_directory_t directory;
    write::device_metadata_writer_t({}, in_cluster_0).save(directory.path());
    EXPECT_EQ(read_text_file(directory / "devices.xml"), declaration + "<devices><clusters/></devices>");
    // The accepted core was never written, so this input does not survive a round trip.
    EXPECT_EQ(read::read_device_metadata(directory.path()), device_metadata_t{});
}

// A capture may name as many clusters as cores: each cluster used to walk
// every core for its own, minutes for a summary of thousands of cores.
TEST(devices_metadata, cores_are_placed_under_their_clusters_examining_each_core_once)
{
    // A walk over every core for each cluster would examine 10,000 and 1,000,000 cores here
    // instead of 100 and 1000.
    for (const std::uint32_t cores : {100u, 1000u}) {
        SCOPED_TRACE(cores);
        cluster_names_t clusters;
        device_cpus_t cpus;
        for (std::uint32_t i = 0; i < cores; ++i) {
            // Clusters in the reverse order of the cores, over two machines.
            const std::uint32_t cluster = cores - 1 - i;
            clusters.emplace(cluster_no_t{cluster}, "c" + std::to_string(cluster));
            // Even core numbers go to machine 0 and odd ones to machine 1. With 100 cores, core 0
            // belongs to cluster 99 and core 99 to cluster 0.
            cpus[vm_uid_t{i % 2}].emplace(i, cpu(cluster, i + 1, "core", i));
        }
        // The count runs on across writers, so only the difference is meaningful.
        const std::uint64_t before = write::device_cores_examined();
        write::device_metadata_writer_t writer(clusters, cpus);
        // Checked before save, which shows that the placing is finished once the writer is
        // constructed.
        EXPECT_EQ(write::device_cores_examined() - before, cores);
        temporary_directory_t directory;
        writer.save(directory.path());
        EXPECT_EQ(read::read_device_metadata(directory.path()), (device_metadata_t{clusters, cpus}));
    }
}

TEST(devices_metadata, the_reader_is_lenient_about_the_file_and_strict_about_duplicates)
{
    struct case_t {
        const char* name;
        std::string text; // empty: no file
        std::size_t clusters;
        std::string assertion;
    };
    // A core is identified by machine and number alone, so the last case is a duplicate even
    // though its two entries sit in different clusters.
    const case_t cases[] = {
        {"no file", "", 0, ""},
        {"malformed", "<devices><clusters>", 0, ""},
        {"no clusters element", "<devices><cluster id=\"0\"/></devices>", 0, ""},
        {"missing numbers read as 0", "<devices><clusters><cluster><cpu/></cluster></clusters></devices>", 1, ""},
        {"the same cluster twice", "<devices><clusters><cluster id=\"1\"/><cluster id=\"1\"/></clusters></devices>", 0,
         "inserted"},
        {"the same core twice in one vm",
         "<devices><clusters><cluster id=\"0\"><cpu vm=\"1\" no=\"2\"/></cluster>"
         "<cluster id=\"1\"><cpu vm=\"1\" no=\"2\"/></cluster></clusters></devices>",
         0, "inserted"},
    };
    for (const auto& c : cases) {
        temporary_directory_t directory;
        if (!c.text.empty()) {
            write_text_file(directory / "devices.xml", c.text);
        }
        // Keeps its 0 when the reader fails an assertion, which is why the duplicate cases expect
        // no clusters.
        std::size_t clusters = 0;
        EXPECT_EQ(
            assertion_text_of([&] { clusters = read::read_device_metadata(directory.path()).cluster_names.size(); }),
            c.assertion)
            << c.name;
        EXPECT_EQ(clusters, c.clusters) << c.name;
    }
}

} // namespace
} // namespace vantor::analysis::db
