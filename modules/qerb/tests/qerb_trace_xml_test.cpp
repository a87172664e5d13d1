// qerb-trace.xml read into the trace model: a valid description, then a
// table of broken ones with their messages.

#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "qerb/analysis/qerb_exception.hpp"
#include "qerb/analysis/qerb_trace_xml.hpp"
#include "testing/qerb_trace_writer.hpp"
#include "temporary_directory.hpp"

namespace vantor::qerb::analysis {
namespace {

using testing::temporary_directory_t;
namespace fixture = vantor::testing::qerb;

// Two clusters, three cores; data files relative, absolute and outside the
// trace directory (the description may name any file: that is its job).
struct trace_directory_t {
    // Must stay the first member: the two paths below are built from it, and members are
    // initialized in the order of their declaration.
    temporary_directory_t root;
    std::filesystem::path trace = root / "trace";
    // Lies beside the trace directory, not in it, and is named in the description by its full
    // path.
    std::filesystem::path outside = root / "elsewhere.qerb";

    // The files hold a single byte because the reader is tested for finding them, not for reading
    // them.
    trace_directory_t()
    {
        std::filesystem::create_directories(trace / "files");
        for (const char* name : {"files/a.qerb", "files/b.qerb", "c.qerb", "pidmap.txt"}) {
            std::ofstream(trace / name) << "x";
        }
        std::ofstream(outside) << "x";
    }

    // Gives a fresh, valid description each time, which tests then change in one place. It mixes
    // the forms the reader must take: clusters out of id order, cpuid in hex and in decimal, a
    // core without a relative id and a core without data files.
    fixture::trace_description_t description() const
    {
        fixture::trace_description_t description;
        description.name = "my trace";
        description.created_on = "1700000000123";
        description.clusters = {
            {"1", "big", {{"4", "Cortex-X", "0x41d44", "0", {"files/a.qerb", "files/b.qerb"}}}},
            {"0", "little", {{"0", "Cortex-A", "0x41d05", std::nullopt, {outside.string()}}, {"2", "A", "7", "1", {}}}},
        };
        description.pid_tid_mapping_file = "pidmap.txt";
        description.collect_linux_syscalls = "true";
        return description;
    }

    // Replaces qerb-trace.xml on every call, so a test can read several descriptions in turn. The
    // function can be const because only the disk changes, not the members.
    qerb_trace_xml_t read(const fixture::trace_description_t& description) const
    {
        fixture::write_qerb_trace_xml(trace, description);
        return read_qerb_trace_xml(trace / "qerb-trace.xml");
    }
};

TEST(qerb_trace_xml, a_valid_description)
{
    const trace_directory_t directory;
    const auto model = directory.read(directory.description());

    EXPECT_EQ(model.name, "my trace");
    EXPECT_EQ(model.created_on, 1700000000123u);
    // Cluster 1 comes first in the description; the model is keyed by id, so the order in the file
    // does not show.
    EXPECT_EQ(model.clusters, (std::map<std::uint32_t, std::string>{{0, "little"}, {1, "big"}}));
    // The key is the core id and the first field the cluster it belongs to. The cpuid "7" is read
    // as decimal and "0x41d05" as hex, and a missing relative id becomes no_relative_id.
    const std::map<std::uint32_t, qerb_core_t> cores = {
        {0, {0, "Cortex-A", 0x41d05, no_relative_id}},
        {2, {0, "A", 7, 1}},
        {4, {1, "Cortex-X", 0x41d44, 0}},
    };
    EXPECT_EQ(model.cores, cores);
    // Relative names are resolved against the directory of the description, not the working
    // directory of the test.
    const auto base = std::filesystem::absolute(directory.trace);
    // Core 2 names no files but still has an entry, with an empty list, so data_files has the same
    // keys as cores.
    const std::map<std::uint32_t, std::vector<std::filesystem::path>> files = {
        {0, {directory.outside}},
        {2, {}},
        {4, {base / "files/a.qerb", base / "files/b.qerb"}},
    };
    EXPECT_EQ(model.data_files, files);
    EXPECT_EQ(model.pid_tid_mapping_file, base / "pidmap.txt");
    EXPECT_TRUE(model.collect_linux_syscalls);
    for (const auto& [core, paths] : model.data_files) {
        for (const auto& path : paths) {
            EXPECT_TRUE(path.is_absolute()) << path;
        }
    }
}

TEST(qerb_trace_xml, attribute_and_text_readings)
{
    const trace_directory_t directory;
    auto description = directory.description();
    // A created-on that is not a number reads as 0 without an error; only a missing attribute is
    // refused, as the broken cases show.
    description.created_on = "abc";
    // Ids may be hex as well: "0x10" becomes cluster 16 and "0x20" becomes core 32.
    description.clusters[0].id = "0x10";
    description.clusters[0].cores[0].id = "0x20";
    // A reset option stands for an element left out, which must give no mapping file and false.
    description.pid_tid_mapping_file.reset();
    description.collect_linux_syscalls.reset();
    auto model = directory.read(description);
    EXPECT_EQ(model.created_on, 0u);
    EXPECT_EQ(model.clusters.count(16), 1u);
    EXPECT_EQ(model.cores.at(32).cluster_id, 16);
    EXPECT_FALSE(model.pid_tid_mapping_file);
    EXPECT_FALSE(model.collect_linux_syscalls);

    // The words count in three spellings, so "tRuE" is false, and so is "yes". A number counts as
    // true when it is not zero, which is why "2" is true.
    const std::pair<const char*, bool> booleans[] = {{"true", true}, {"True", true},   {"TRUE", true},   {"1", true},
                                                     {"2", true},    {"false", false}, {"False", false}, {"0", false},
                                                     {"yes", false}, {"", false},      {"tRuE", false}};
    for (const auto& [text, expected] : booleans) {
        SCOPED_TRACE(text);
        description.collect_linux_syscalls = text;
        EXPECT_EQ(directory.read(description).collect_linux_syscalls, expected);
    }

    // A data file may be a directory; an empty mapping element names no file.
    description.clusters[0].cores[0].data_files = {"files"};
    description.pid_tid_mapping_file = "";
    model = directory.read(description);
    // The directory stays a single entry; its two files are not listed in its place.
    EXPECT_EQ(model.data_files.at(32).size(), 1u);
    EXPECT_FALSE(model.pid_tid_mapping_file);
}

TEST(qerb_trace_xml, broken_descriptions)
{
    const trace_directory_t directory;
    using edit_t = std::function<void(fixture::trace_description_t&)>;
    // A case gives either an edit or a whole document. When text is set, edit is empty and must
    // not be called, as an empty std::function throws.
    struct broken_case_t {
        const char* name;
        edit_t edit;
        std::string message;
        const char* text = nullptr; // the whole document instead of the edited description
    };
    // The message starts with the full path, so it has to be put together at run time.
    const auto missing = (std::filesystem::absolute(directory.trace) / "files/missing.qerb").string();
    // The document cases each get one step further than the one before: parsing, root, name,
    // created-on, clusters. Core ids must be unique across the whole trace, so giving a core of
    // the second cluster the id 4 of the first is an error. A data file may be a directory, but
    // the mapping file may not.
    const broken_case_t cases[] = {
        {"not XML", {}, "Invalid qerb-trace.xml file", "<qerb-trace name="},
        {"another root", {}, "Missing root tag in qerb-trace.xml", "<trace name=\"x\" created-on=\"1\"/>"},
        {"no name", {}, "Missing 'name' attribute in qerb-trace.xml", "<qerb-trace created-on=\"1\"/>"},
        {"no created-on", {}, "Missing 'created-on' attribute in qerb-trace.xml", "<qerb-trace name=\"x\"/>"},
        {"no clusters",
         {},
         "Missing 'clusters' element in qerb-trace.xml",
         "<qerb-trace name=\"x\" created-on=\"1\"><cluster id=\"0\" name=\"c\"/></qerb-trace>"},
        {"empty clusters", [](auto& d) { d.clusters.clear(); }, "No cluster definitions in qerb-trace.xml"},
        {"cluster without id", [](auto& d) { d.clusters[0].id = ""; }, "Missing 'id' attribute on 'cluster' element",
         nullptr},
        {"duplicate cluster", [](auto& d) { d.clusters[1].id = d.clusters[0].id; },
         "Duplicate cluster definition in qerb-trace.xml"},
        {"duplicate core across clusters", [](auto& d) { d.clusters[1].cores[1].id = "4"; }, "Duplicate core ID"},
        {"missing data file", [](auto& d) { d.clusters[0].cores[0].data_files.push_back("files/missing.qerb"); },
         missing + " doesn't exist."},
        {"empty data file", [](auto& d) { d.clusters[0].cores[0].data_files.push_back(""); },
         "Empty 'data-file' element in qerb-trace.xml"},
        {"mapping file that is a directory", [](auto& d) { d.pid_tid_mapping_file = "files"; },
         (std::filesystem::absolute(directory.trace) / "files").string() + " doesn't exist."},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        std::string text;
        if (test.text != nullptr) {
            text = test.text;
        } else {
            // Starts again from the valid description, so that each failure comes from its own
            // edit alone.
            auto description = directory.description();
            test.edit(description);
            text = fixture::qerb_trace_xml_text(description);
            // Attribute edits to "" stand for a missing attribute.
            for (const char* attribute : {" id=\"\""}) {
                // The blank at the start of the pattern keeps it from matching the end of a longer
                // attribute name such as relativeid. The first match alone is removed, which is
                // enough for the one edit that empties an id.
                if (const auto at = text.find(attribute); at != std::string::npos) {
                    text.erase(at, std::string(attribute).size());
                }
            }
        }
        // The stream is a temporary that closes at the end of the statement, so the reader finds
        // the complete text.
        std::ofstream(directory.trace / "qerb-trace.xml", std::ios::binary | std::ios::trunc) << text;
        try {
            read_qerb_trace_xml(directory.trace / "qerb-trace.xml");
            // Reached only when the reader accepts the broken file; without it such a case would
            // pass unnoticed.
            ADD_FAILURE() << "no exception";
        } catch (const qerb_exception_t& error) {
            EXPECT_EQ(std::string(error.what()), test.message);
        }
    }

    // A file that is not there gives the same exception type as a broken one. The message is left
    // open.
    EXPECT_THROW(read_qerb_trace_xml(directory.trace / "absent.xml"), qerb_exception_t);
}

TEST(qerb_trace_xml, core_attributes_are_required_in_order)
{
    const trace_directory_t directory;
    struct core_case_t {
        const char* attributes;
        const char* message;
    };
    // Each text goes into an otherwise complete document. The last case lacks both name and cpuid
    // and expects the message for name, which fixes the order of the checks.
    const core_case_t cases[] = {
        {"name=\"c\" cpuid=\"1\"", "Missing 'id' attribute on 'core' element"},
        {"id=\"0\" cpuid=\"1\"", "Missing 'name' attribute on 'core' element"},
        {"id=\"0\" name=\"c\"", "Missing 'cpuid' attribute on 'core' element"},
        {"id=\"0\" relativeid=\"1\"", "Missing 'name' attribute on 'core' element"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.attributes);
        // Written by hand, because the case has to control exactly which attributes the core
        // element carries.
        std::ofstream(directory.trace / "qerb-trace.xml", std::ios::trunc)
            << "<qerb-trace name=\"t\" created-on=\"1\"><clusters><cluster id=\"0\" name=\"c\"><core "
            << test.attributes << "/></cluster></clusters></qerb-trace>";
        try {
            read_qerb_trace_xml(directory.trace / "qerb-trace.xml");
            ADD_FAILURE() << "no exception";
        } catch (const qerb_exception_t& error) {
            EXPECT_EQ(std::string(error.what()), test.message);
        }
    }
    // The same for a cluster, this time with the id left out from the start instead of being
    // erased from generated text.
    std::ofstream(directory.trace / "qerb-trace.xml", std::ios::trunc)
        << "<qerb-trace name=\"t\" created-on=\"1\"><clusters><cluster name=\"c\"/></clusters></qerb-trace>";
    EXPECT_THROW(read_qerb_trace_xml(directory.trace / "qerb-trace.xml"), qerb_exception_t);
}

} // namespace
} // namespace vantor::qerb::analysis
