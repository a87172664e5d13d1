/*
 * Exercises the reading of counters.xml, both from documents parsed in memory and from files
 * written to a temporary directory. The in-memory tests wrap a fragment in the counters root and
 * compare the resulting sets and maps exactly, so a stray entry fails just as a lost one does. The
 * file tests separate a missing file, which read_counters_xml_file turns into an empty model, from
 * text that does not parse, which surfaces as a codec failure carrying the tinyxml2 error number.
 * The last two tests feed oversized input: deep nesting, a huge name and too many attributes.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <tinyxml2.h>

#include "core/codec_error.hpp"
#include "core/xml/counters_xml.hpp"
#include "core/xml/xml_document.hpp"
#include "temporary_directory.hpp"
#include "xml_fixture.hpp"

namespace vantor::xml {
namespace {

using vantor::testing::codec_failure_text;
using vantor::testing::parse_xml;

// The body may hold several sibling elements or nothing, since the root is supplied here. Elements
// in it become direct children of that root, which is the level the reader looks at.
counters_xml_t read(const std::string& body)
{
    return read_counters_xml(*parse_xml("<counters>" + body + "</counters>"));
}

std::set<warning_entry_t> warnings_of(const std::string& text)
{
    std::set<warning_entry_t> entries;
    parse_warning_list(text.data(), text.size(), entries);
    return entries;
}

TEST(counters_xml, names_ids_clusters_and_cpus)
{
    const auto model = read(R"(
        <counter name=" a "/><counter name="a"/><counter name="  "/><counter/><counter name="Zählerü"/>
        <other><counter name="nested"/></other>
        <spe id=" s1 "/><spe/>
        <cluster id="2" name="little"/><cluster id="2" name="LITTLE"/><cluster id="3" name=" "/>
        <cluster id="-1" name="neg"/><cluster name="noid"/><cluster id="x" name="bad"/><cluster id="0x4" name="big"/>
        <cpu id="3" cluster="0x1"/><cpu id="3" cluster="2"/><cpu id="4"/><cpu id="-5" cluster="1"/><cpu id="6" cluster="1"/>)");

    // " a " and "a" trim to the same entry, and blank or absent names leave none. The counter
    // inside the other element is not picked up, because it is no direct child of the root.
    EXPECT_EQ(model.counter_names, (std::set<std::string, std::less<>>{"a", "Zählerü"}));
    EXPECT_EQ(model.spe_ids, (std::set<std::string, std::less<>>{"s1"}));
    // A later cluster with a known id replaces the name, so 2 ends as LITTLE. The blank name and
    // the ids -1, x and absent drop out, while 0x4 is read as hexadecimal 4.
    EXPECT_EQ(model.cluster_names, (std::map<std::uint32_t, std::string>{{2, "LITTLE"}, {4, "big"}}));
    // Cpu 3 is given cluster 0x1 and then 2, and the last one stays. Cpu 4 lacks a cluster and -5
    // is no valid id, so neither gets an entry. Cluster 1 is accepted for cpu 6 although no
    // cluster element defines it.
    EXPECT_EQ(model.cpu_clusters, (std::map<std::uint32_t, std::uint32_t>{{3, 2}, {6, 1}}));

    const auto empty = read("");
    EXPECT_TRUE(empty.counter_names.empty() && empty.spe_ids.empty() && empty.setup_warnings.empty() &&
                empty.other_warnings.empty() && empty.cluster_names.empty() && empty.cpu_clusters.empty());
    // Without the later override, the same element shows that 0x1 was understood as 1 and not
    // merely dropped.
    EXPECT_EQ(read(R"(<cpu id="3" cluster="0x1"/>)").cpu_clusters.at(3), 1u);
}

TEST(counters_xml, warning_entries)
{
    const std::string dovek = "Dovek Setup";
    // Entries are split at '|', and the first line break in an entry parts its title from its
    // text: "A\nB|C" gives A with text B, then C under the default title. Further breaks stay in
    // the text. Outer whitespace is trimmed but inner runs are kept, and an entry left blank
    // vanishes.
    const std::pair<std::string, std::set<warning_entry_t>> cases[] = {
        {"A\nB|C", {{"A", "B"}, {dovek, "C"}}},
        {"\nB", {{dovek, "B"}}},
        {"A\nB\nC", {{"A", "B\nC"}}},
        {" A \n  B  x ", {{"A", "B  x"}}},
        {" \t\n|||", {}},
        {"|", {}},
        {"x|x", {{dovek, "x"}}},
        {"é\nü", {{"é", "ü"}}},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(warnings_of(text), expected) << text;
    }
}

TEST(counters_xml, warning_elements)
{
    // The line breaks inside this literal are data: joining "A" and "B" on one line would turn a
    // title and its text into an untitled warning.
    const auto model = read(R"(
        <setup_warnings>A
B|C</setup_warnings>
        <setup_warnings><![CDATA[A
B]]></setup_warnings>
        <setup_warnings><!-- why -->D</setup_warnings>
        <setup_warnings><b>E</b></setup_warnings>
        <other_warnings>A
B</other_warnings>)");
    // The setup elements merge into one set, so the CDATA block's A and B collapse with the first
    // element's pair. D is found behind a comment, while E, wrapped in an element of its own, adds
    // no entry.
    const std::set<warning_entry_t> setup = {{"A", "B"}, {"Dovek Setup", "C"}, {"Dovek Setup", "D"}};
    EXPECT_EQ(model.setup_warnings, setup);
    EXPECT_EQ(model.other_warnings, (std::set<warning_entry_t>{{"A", "B"}}));
}

TEST(counters_xml, missing_root_and_files)
{
    EXPECT_EQ(codec_failure_text([] { read_counters_xml(*parse_xml("<events/>")); }),
              "the specified path is invalid: Invalid counters.xml contents");

    const vantor::testing::temporary_directory_t directory;
    const auto path = directory.path() / "counters.xml";
    EXPECT_TRUE(read_counters_xml_file(path).counter_names.empty());
    // A directory where the file should be is treated like a missing file.
    std::filesystem::create_directory(path);
    EXPECT_TRUE(read_counters_xml_file(path).counter_names.empty());
    // The directory must go first, or the stream below could not create a regular file at this
    // path.
    std::filesystem::remove(path);

    // The line break between a warning's title and text must survive loading.
    std::ofstream(path, std::ios::binary) << "<counters><setup_warnings>T\nX</setup_warnings></counters>";
    EXPECT_EQ(read_counters_xml_file(path).setup_warnings, (std::set<warning_entry_t>{{"T", "X"}}));

    const std::pair<std::string, std::string> broken[] = {
        {"", "<empty>"},
        {"<counters>", "<unterminated>"},
        {"<counters a=\"1\" a=\"2\"/>", "<repeated attribute>"},
        {"<counters>&bogus;</counters>", "<unknown entity>"},
    };
    for (const auto& [text, label] : broken) {
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before it is read back.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        // The expected number comes from parsing the same text directly, so the test does not fix
        // tinyxml2's numbering. A text the library accepts has no failure to compare and is
        // skipped.
        const int error = vantor::testing::parse_error_of(text);
        if (error == tinyxml2::XML_SUCCESS) {
            continue;
        }
        EXPECT_EQ(codec_failure_text([&] { read_counters_xml_file(path); }),
                  "counters.xml could not be parsed. XMLError=" + std::to_string(error) +
                      ": Invalid counters.xml contents")
            << label;
    }
}

TEST(counters_xml, file_that_cannot_be_opened_gives_error_4)
{
    const vantor::testing::temporary_directory_t directory;
    // The loader itself has no leniency for absent files: both the missing file and the directory
    // fail, and the message starts with the last component of the path.
    for (const auto& path : {directory.path() / "counters.xml", directory.path()}) {
        tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
        EXPECT_EQ(codec_failure_text([&] { load_xml_document(document, path, codec_error_t::invalid_counters_xml); }),
                  path.filename().string() + " could not be parsed. XMLError=4: Invalid counters.xml contents");
    }
}

TEST(counters_xml, hostile_documents)
{
    const vantor::testing::temporary_directory_t directory;
    const auto path = directory.path() / "counters.xml";

    // Nesting deeper than the parser allows is a parse error, not a stack overflow.
    std::string deep = "<counters>";
    // The tags are never closed, but the depth limit is hit before the end of the text, so the
    // depth error is the one reported.
    for (int i = 0; i < 100000; ++i) {
        deep += "<a>";
    }
    std::ofstream(path, std::ios::binary | std::ios::trunc) << deep;
    EXPECT_EQ(codec_failure_text([&] { read_counters_xml_file(path); }),
              "counters.xml could not be parsed. XMLError=" + std::to_string(tinyxml2::XML_ELEMENT_DEPTH_EXCEEDED) +
                  ": Invalid counters.xml contents");

    // A huge attribute is just a long name.
    const std::string huge(16 << 20, 'x');
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        << "<counters><counter name=\"" << huge << "\"/><cpu id=\"1e3\" cluster=\"--1\"/></counters>";
    const auto model = read_counters_xml_file(path);
    ASSERT_EQ(model.counter_names.size(), 1u);
    EXPECT_EQ(model.counter_names.begin()->size(), huge.size());
    // Neither attribute is a well-formed integer; the cpu element then leaves no entry instead of
    // raising an error.
    EXPECT_TRUE(model.cpu_clusters.empty());
}

// tinyxml2 checks every attribute against the ones before it on its element:
// an element with more attributes than any document carries is refused
// before it is parsed. Quoted '>' and markup that is no start tag count no
// attribute.
TEST(counters_xml, an_element_with_too_many_attributes_is_refused_unparsed)
{
    const vantor::testing::temporary_directory_t directory;
    const auto path = directory.path() / "counters.xml";
    // Builds distinct names a0, a1 and so on, so no duplicate can cause the refusal. Each value
    // holds '>' and a single quote inside double quotes: a scan that ended the tag at the first
    // '>' would count too few.
    const auto attributes = [](std::size_t count) {
        std::string text;
        for (std::size_t i = 0; i < count; ++i) {
            text += " a" + std::to_string(i) + "=\"x>'\"";
        }
        return text;
    };
    // The CDATA part holds an odd number of quotes, which would leave a scan that took it for a
    // tag stuck inside a string.
    const std::string markup = "<!-- \"\" \"\" --><![CDATA[\" \" \"]]>";
    struct case_t {
        const char* name;
        std::string document;
        int result;
    };
    // The limit applies to each element alone: two siblings at the limit load, while one attribute
    // more on the root or on a child is refused.
    const case_t cases[] = {
        {"at the limit",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?><counters" + attributes(max_element_attributes) + ">" + markup +
             "</counters>",
         tinyxml2::XML_SUCCESS},
        {"one more", "<counters" + attributes(max_element_attributes + 1) + "/>", tinyxml2::XML_ERROR_PARSING_ATTRIBUTE},
        {"on a child", "<counters><counter" + attributes(max_element_attributes + 1) + "/></counters>",
         tinyxml2::XML_ERROR_PARSING_ATTRIBUTE},
        {"as many on several elements",
         "<counters>" + std::string("<counter") + attributes(max_element_attributes) + "/><counter" +
             attributes(max_element_attributes) + "/></counters>",
         tinyxml2::XML_SUCCESS},
    };
    for (const case_t& test : cases) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << test.document;
        tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
        EXPECT_EQ(try_load_xml_document(document, path), test.result) << test.name;
        // A refused document has no root element, so nothing half-read is left behind.
        EXPECT_EQ(document.RootElement() != nullptr, test.result == tinyxml2::XML_SUCCESS) << test.name;
    }
}

} // namespace
} // namespace vantor::xml
