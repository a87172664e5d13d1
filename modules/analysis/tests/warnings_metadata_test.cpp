/*
 * Pins down how warnings pass through warnings.xml: the exact text saved, the set read back, and
 * what a failed save or a damaged file leads to. A writer gathers warnings one at a time or from a
 * whole tracker, then saves directly or by way of a temporary file. Reading gives an ordered set,
 * so equal warnings merge. Categories and severities are stored by name; a name the reader does
 * not know makes it fail, while a missing or malformed file reads as no warnings.
 */
#include "analysis/db/read/metadata/db_warnings_metadata_reader.hpp"
#include "analysis/db/write/metadata/db_warnings_metadata_writer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/warning_tracker.hpp"
#include "temporary_directory.hpp"
#include "xml_fixture.hpp"

namespace vantor::analysis::db {
namespace {

using ::testing::ElementsAre;
using testing::read_text_file;
using testing::temporary_directory_t;
using testing::write_text_file;

// A plain pointer, so it has to be wrapped in std::string before + can join literals to it.
constexpr const char* declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

// Reads the text as a directory's warnings.xml. The set is returned by value, so it outlives the
// temporary directory.
std::set<warning_t> read_document(const std::string& text)
{
    temporary_directory_t directory;
    write_text_file(directory / "warnings.xml", text);
    return read::read_warnings_metadata(directory.path());
}

TEST(warnings_metadata, written_by_name_and_read_back_equal)
{
    temporary_directory_t directory;
    write::warnings_metadata_writer_t writer;
    // The order is title, text, category, severity. In the text the writer escapes the angle
    // brackets and the ampersand but leaves the quotes, which need no escape in element content.
    const warning_t warning{"Brennock Profiler", "image <a> & \"b\"", warning_category_t::elf_dwarf,
                            warning_severity_t::medium};
    writer.add_warning(warning);
    // An empty text is still written as a start and an end tag, not as a self-closed element.
    writer.add_warning("", "", warning_category_t::qerb, warning_severity_t::high);
    writer.save(directory.path());
    EXPECT_EQ(read_text_file(directory / "warnings.xml"),
              std::string(declaration) +
                  "<warnings><warning title=\"Brennock Profiler\" category_id=\"elf_dwarf\" severity=\"medium\">"
                  "image &lt;a&gt; &amp; \"b\"</warning>"
                  "<warning title=\"\" category_id=\"qerb\" severity=\"high\"></warning></warnings>");
    // ElementsAre follows the set's order. The empty title comes last, so the title is not what
    // the set sorts by first.
    EXPECT_THAT(read::read_warnings_metadata(directory.path()),
                ElementsAre(warning, warning_t{"", "", warning_category_t::qerb, warning_severity_t::high}));
}

TEST(warnings_metadata, an_empty_writer_saves_an_empty_root)
{
    temporary_directory_t directory;
    write::warnings_metadata_writer_t().save(directory.path());
    EXPECT_EQ(read_text_file(directory / "warnings.xml"), std::string(declaration) + "<warnings/>");
    EXPECT_TRUE(read::read_warnings_metadata(directory.path()).empty());
}

TEST(warnings_metadata, a_failed_save_names_warnings_xml)
{
    temporary_directory_t directory;
    write::warnings_metadata_writer_t writer;
    // The save does not create the missing directory; its failure names the file, not the path.
    EXPECT_EQ(testing::codec_failure_text([&] { writer.save(directory / "missing"); }),
              "warnings.xml could not be written due to 4: Could not write metadata file to db");
    // A failed save leaves the writer usable: the same object now saves into a directory that
    // exists.
    writer.save(directory.path());
    EXPECT_TRUE(std::filesystem::is_regular_file(directory / "warnings.xml"));
}

// The report's completion marker: written under a temporary name and
// renamed into place, so it is whole or absent; a failed save keeps what was
// there and leaves no temporary file.
TEST(warnings_metadata, a_replacing_save_is_whole_or_nothing)
{
    temporary_directory_t directory;
    write::warnings_metadata_writer_t writer;
    writer.add_warning("t", "x", warning_category_t::cam, warning_severity_t::low);
    // A cut marker is already in place, so the save has to replace a file and not merely create
    // one.
    write_text_file(directory / "warnings.xml", "<warnings><warning title=\"x");
    writer.save_replacing(directory.path());
    EXPECT_EQ(read_text_file(directory / "warnings.xml"),
              std::string(declaration) +
                  "<warnings><warning title=\"t\" category_id=\"cam\" severity=\"low\">x</warning></warnings>");
    EXPECT_FALSE(std::filesystem::exists(directory / "warnings.xml.tmp"));

    EXPECT_EQ(testing::codec_failure_text([&] { writer.save_replacing(directory / "missing"); }),
              "warnings.xml could not be written due to 4: Could not write metadata file to db");
    EXPECT_FALSE(std::filesystem::exists(directory / "missing"));

    // The temporary name taken by a directory: the save fails, the marker
    // stays as it was.
    write::warnings_metadata_writer_t other;
    // The inner directory keeps the temporary name occupied, since a plain remove fails on a
    // directory that is not empty.
    std::filesystem::create_directories(directory / "warnings.xml.tmp" / "held");
    EXPECT_EQ(testing::codec_failure_text([&] { other.save_replacing(directory.path()); }),
              "warnings.xml could not be written due to 4: Could not write metadata file to db");
    // The second writer holds no warnings, so had its save gone through, this title would be gone.
    EXPECT_NE(read_text_file(directory / "warnings.xml").find("title=\"t\""), std::string::npos);
}

// A damaged file and an empty root both give an empty set from read_warnings_metadata;
// is_complete_warnings_metadata tells them apart. It also answers false for an unknown severity,
// where the plain reader fails.
TEST(warnings_metadata, a_marker_is_complete_only_when_it_reads_whole)
{
    // Cutting the last 3 characters breaks the root's end tag while the warning inside stays
    // whole, so that case shows that the root must be closed too.
    const std::string whole =
        std::string(declaration) +
        "<warnings><warning title=\"t\" category_id=\"cam\" severity=\"low\">x</warning></warnings>";
    const struct {
        const char* name;
        // nullopt means no file at all, an empty string a file of 0 bytes.
        std::optional<std::string> text;
        bool complete;
    } cases[] = {
        {"whole", whole, true},
        {"an empty root", "<warnings/>", true},
        {"missing", std::nullopt, false},
        {"cut to 0 bytes", "", false},
        {"cut inside an attribute", "<warnings><warning title=\"x", false},
        {"cut before its end tag", whole.substr(0, whole.size() - 3), false},
        {"another root", "<warning_list/>", false},
        {"a severity outside the table", "<warnings><warning category_id=\"cam\" severity=\"High\"/></warnings>",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        temporary_directory_t directory;
        if (c.text) {
            write_text_file(directory / "warnings.xml", *c.text);
        }
        EXPECT_EQ(read::is_complete_warnings_metadata(directory.path()), c.complete);
    }
}

TEST(warnings_metadata, unknown_category_is_written_and_refused_on_read)
{
    temporary_directory_t directory;
    write::warnings_metadata_writer_t writer;
    // Neither number has a name, yet the save succeeds: both are stored as unknown, which does not
    // map back to a value.
    writer.add_warning("t", "x", static_cast<warning_category_t>(40), static_cast<warning_severity_t>(7));
    writer.save(directory.path());
    EXPECT_THAT(read_text_file(directory / "warnings.xml"),
                ::testing::HasSubstr("category_id=\"unknown\" severity=\"unknown\""));
    // Both attributes are bad, but the category is the one reported, so it is checked before the
    // severity.
    EXPECT_EQ(testing::codec_failure_text([&] { read::read_warnings_metadata(directory.path()); }),
              "Unexpected category value: Invalid db metadata file");
}

TEST(warnings_metadata, reader_edges)
{
    const auto element = [](const std::string& attributes, const std::string& text = "x") {
        return "<warning " + attributes + ">" + text + "</warning>";
    };
    struct case_t {
        const char* name;
        std::string document;
        std::vector<warning_t> expected;
        // Null when the read must succeed; when set, expected is not looked at.
        const char* failure = nullptr;
    };
    // The malformed case lacks only the root's end tag, yet its complete warning is dropped too:
    // nothing is kept from a file that does not parse. Names must match in case, so High is
    // refused, and an absent category or severity fails just like an unknown one.
    const std::vector<case_t> cases{
        {"equal warnings are one entry",
         "<warnings>" + element("title=\"t\" category_id=\"misc\" severity=\"low\"") +
             element("title=\"t\" category_id=\"misc\" severity=\"low\"") + "</warnings>",
         {{"t", "x", warning_category_t::misc, warning_severity_t::low}}},
        {"the lower severity first",
         "<warnings>" + element("title=\"t\" category_id=\"misc\" severity=\"high\"") +
             element("title=\"t\" category_id=\"misc\" severity=\"low\"") + "</warnings>",
         {{"t", "x", warning_category_t::misc, warning_severity_t::low},
          {"t", "x", warning_category_t::misc, warning_severity_t::high}}},
        {"no title and no text",
         "<warnings><warning category_id=\"cam\" severity=\"low\"/></warnings>",
         {{"", "", warning_category_t::cam, warning_severity_t::low}}},
        {"other elements are skipped",
         "<warnings><note/>" + element("category_id=\"cam\" severity=\"low\"") + "</warnings>",
         {{"", "x", warning_category_t::cam, warning_severity_t::low}}},
        {"wrong root", "<warning_list>" + element("category_id=\"cam\" severity=\"low\"") + "</warning_list>", {}},
        {"malformed", "<warnings>" + element("category_id=\"cam\" severity=\"low\""), {}},
        {"severity in other case",
         "<warnings>" + element("category_id=\"cam\" severity=\"High\"") + "</warnings>",
         {},
         "Unexpected severity value: Invalid db metadata file"},
        {"no severity",
         "<warnings>" + element("category_id=\"cam\"") + "</warnings>",
         {},
         "Unexpected severity value: Invalid db metadata file"},
        {"no category",
         "<warnings>" + element("severity=\"low\"") + "</warnings>",
         {},
         "Unexpected category value: Invalid db metadata file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.failure != nullptr) {
            EXPECT_EQ(testing::codec_failure_text([&] { read_document(c.document); }), c.failure);
        } else {
            EXPECT_EQ(read_document(c.document), std::set<warning_t>(c.expected.begin(), c.expected.end()));
        }
    }
    // No file at all also reads as no warnings. This stands outside the table because
    // read_document writes a file for each case.
    temporary_directory_t empty;
    EXPECT_TRUE(read::read_warnings_metadata(empty.path()).empty());
}

TEST(warnings_metadata, a_tracker_is_written_in_its_order)
{
    warning_tracker_t tracker;
    // The tracker takes severity before category, the reverse of the writer's add_warning. The b
    // warning goes in first, so insertion order would put it first in the file.
    tracker.add_warning("b", "2", warning_severity_t::high, warning_category_t::misc);
    tracker.add_warning("a", "1", warning_severity_t::low, warning_category_t::threads);
    temporary_directory_t directory;
    write::warnings_metadata_writer_t writer;
    writer.add_warnings(tracker);
    writer.save(directory.path());
    const std::string text = read_text_file(directory / "warnings.xml");
    // Were b missing, find would give npos, the largest value, and this would still pass; the
    // comparison below catches that.
    EXPECT_LT(text.find("title=\"a\""), text.find("title=\"b\""));
    EXPECT_EQ(read::read_warnings_metadata(directory.path()), tracker.take_all());
}

} // namespace
} // namespace vantor::analysis::db
