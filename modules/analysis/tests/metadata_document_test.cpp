/*
 * Exercises the base that metadata writers share and the document loader that goes with it. A
 * small writer with one kind of item stands for the concrete ones: its items are saved to
 * items.xml, and the tests compare the exact bytes, the error texts or the values read back. The
 * loader is then fed missing, damaged and oddly shaped documents, once through load, which reports
 * an error code, and once through load_root, which returns the root or null.
 */
#include "analysis/db/read/metadata/metadata_document_reader.hpp"
#include "analysis/db/write/metadata/metadata_document_writer.hpp"

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/xml/attribute_text.hpp"
#include "core/xml/element_walk.hpp"
#include "temporary_directory.hpp"
#include "xml_fixture.hpp"

namespace vantor::analysis::db {
namespace {

using testing::read_text_file;
using testing::temporary_directory_t;
using testing::write_text_file;

// A document writer with one kind of item, to exercise what all writers share.
class item_writer_t final : public write::metadata_document_writer_t {
public:
    // The version is set once here and not on saving, so repeated saves cannot change the root.
    item_writer_t() : metadata_document_writer_t("items.xml", "items") { root().SetAttribute("version", 1); }

    // Puts the same text into an attribute and into the element's content, so both ways of
    // escaping are tested with one call. The returned element belongs to the writer's document.
    tinyxml2::XMLElement& add_item(const std::string& text)
    {
        tinyxml2::XMLElement& item = append_element(root(), "item");
        write::set_text_attribute(item, "name", text);
        item.SetText(text.c_str());
        return item;
    }
};

TEST(metadata_document_writer, saves_compact_behind_one_declaration)
{
    temporary_directory_t directory;
    item_writer_t writer;
    writer.add_item("a");
    writer.save(directory.path());
    // Saving does not close the writer. The second save must replace the file with both items,
    // neither appending to the first result nor adding another declaration.
    writer.add_item("b");
    writer.save(directory.path());
    EXPECT_EQ(read_text_file(directory / "items.xml"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><items version=\"1\"><item name=\"a\">a</item>"
              "<item name=\"b\">b</item></items>");
}

TEST(metadata_document_writer, a_failed_save_names_the_file_and_the_writer_saves_again)
{
    temporary_directory_t directory;
    item_writer_t writer;
    writer.add_item("x");
    const auto missing = directory / "no-such-directory";
    // The 4 is tinyxml2's code for a file that could not be opened, as the directory does not
    // exist yet.
    EXPECT_EQ(testing::codec_failure_text([&] { writer.save(missing); }),
              "items.xml could not be written due to 4: Could not write metadata file to db");
    // Once the directory exists the same writer succeeds with its item intact, so a failed save
    // neither loses content nor leaves an error behind.
    std::filesystem::create_directory(missing);
    writer.save(missing);
    EXPECT_EQ(read_text_file(missing / "items.xml"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><items version=\"1\"><item name=\"x\">x</item></items>");
}

// A full disk must not pass for a written document: the write lands on
// /dev/full through a link of the document's name.
TEST(metadata_document_writer, a_failed_write_is_an_error)
{
    // The device is a Linux feature, so the test is skipped where it is absent.
    if (!std::filesystem::exists("/dev/full")) {
        GTEST_SKIP() << "no /dev/full";
    }
    temporary_directory_t directory;
    std::filesystem::create_symlink("/dev/full", directory / "items.xml");
    item_writer_t writer;
    writer.add_item(std::string(10000, 'x'));
    // Code 5 instead of 4 shows that the file was opened and that the failure came later, while
    // its content was being written.
    EXPECT_EQ(testing::codec_failure_text([&] { writer.save(directory.path()); }),
              "items.xml could not be written due to 5: Could not write metadata file to db");
}

TEST(metadata_document_writer, texts_round_trip_unchanged_and_the_file_is_well_formed)
{
    // XML characters only: tinyxml2 writes control bytes such as 0x01 raw
    // (not XML), and reads a carriage return back as a line feed.
    const std::vector<std::string> texts{
        "plain",
        "<tag> & \"quoted\" 'single'",
        "]]> end of CDATA",
        "tab\there\nline feed",
        "  blank at both ends  ",
        "Z\xC3\xA4hler\xC3\xBC \xE6\xBC\xA2\xE5\xAD\x97 \xF0\x9F\x94\xA5",
        "&amp; already escaped",
        "",
    };
    temporary_directory_t directory;
    item_writer_t writer;
    for (const auto& text : texts) {
        writer.add_item(text);
    }
    writer.save(directory.path());
    // The outside check counts when xmllint gives a status; without one the test goes on with the
    // round trip alone.
    if (const auto status = testing::xmllint(directory / "items.xml")) {
        EXPECT_EQ(*status, 0) << read_text_file(directory / "items.xml");
    }

    // The document owns the nodes, so it has to outlive root and the walk over its children.
    read::metadata_document_t document;
    const tinyxml2::XMLElement* root = document.load_root(directory.path(), "items.xml", "items");
    // This has to be an assertion, because the walk below dereferences the root.
    ASSERT_NE(root, nullptr);
    std::vector<std::string> names;
    std::vector<std::string> contents;
    xml::for_each_child_element(*root, "item", [&](const tinyxml2::XMLElement& item) {
        names.emplace_back(xml::attribute_text(item, "name"));
        contents.emplace_back(xml::element_text(item));
    });
    // Comparing whole vectors also checks the order and that the empty text comes back as an empty
    // entry instead of vanishing.
    EXPECT_EQ(names, texts);
    EXPECT_EQ(contents, texts);
}

TEST(metadata_document_writer, value_forms)
{
    tinyxml2::XMLDocument document;
    // The element is never linked into the tree, but the document that made it still owns and
    // frees it.
    tinyxml2::XMLElement& element = *document.NewElement("e");
    // The limits of the 64-bit and 32-bit types show that no value passes through a narrower or
    // differently signed type: UINT64_MAX would otherwise come out as -1.
    write::set_number_attribute(element, "u64", UINT64_MAX);
    write::set_number_attribute(element, "i64", std::int64_t{-1});
    write::set_number_attribute(element, "u32", std::uint32_t{20240819});
    write::set_number_attribute(element, "i32", std::int32_t{INT32_MIN});
    // Addresses are lower-case hexadecimal with a 0x prefix and no leading zeros, so 0 becomes
    // 0x0.
    write::set_address_attribute(element, "address", 0x1f00);
    write::set_address_attribute(element, "zero", 0);
    write::set_address_attribute(element, "top", UINT64_MAX);
    const std::vector<std::pair<const char*, const char*>> expected{
        {"u64", "18446744073709551615"}, {"i64", "-1"},   {"u32", "20240819"},           {"i32", "-2147483648"},
        {"address", "0x1f00"},           {"zero", "0x0"}, {"top", "0xffffffffffffffff"},
    };
    for (const auto& [name, text] : expected) {
        EXPECT_EQ(xml::attribute_text(element, name), text) << name;
    }
}

// What the loading rule makes of damaged documents: the XML library's error
// for each, and no root for a lenient reader.
TEST(metadata_document_reader, bad_documents_load_as_errors_without_a_root)
{
    // Gives depth opening tags and then as many closing ones, so nested(2) is
    // <items><items></items></items>. The text is well formed at any depth, which leaves the depth
    // as the sole reason for an error.
    const auto nested = [](int depth) {
        std::string text;
        for (int i = 0; i < depth; ++i) {
            text += "<items>";
        }
        for (int i = 0; i < depth; ++i) {
            text += "</items>";
        }
        return text;
    };
    // The error and the root are stated separately because success does not imply a root: a lone
    // declaration and a wrong root both parse without error but yield none.
    struct case_t {
        const char* name;
        std::optional<std::string> content; // none: no file; "/": a directory
        int error;
        bool has_root;
    };
    // The pair of 98 and 99 levels marks the exact depth limit. The case with another element
    // first shows that the root is found by name and need not be the first top-level element.
    const std::vector<case_t> cases{
        {"missing", std::nullopt, tinyxml2::XML_ERROR_FILE_COULD_NOT_BE_OPENED, false},
        {"a directory", "/", tinyxml2::XML_ERROR_FILE_COULD_NOT_BE_OPENED, false},
        {"empty", "", tinyxml2::XML_ERROR_EMPTY_DOCUMENT, false},
        {"declaration only", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>", tinyxml2::XML_SUCCESS, false},
        {"truncated in an attribute", "<items version=\"1", tinyxml2::XML_ERROR_PARSING_ATTRIBUTE, false},
        {"unclosed element", "<items><item>", tinyxml2::XML_ERROR_MISMATCHED_ELEMENT, false},
        {"mismatched element", "<items></item>", tinyxml2::XML_ERROR_MISMATCHED_ELEMENT, false},
        {"99 nested elements", nested(99), tinyxml2::XML_ELEMENT_DEPTH_EXCEEDED, false},
        {"98 nested elements", nested(98), tinyxml2::XML_SUCCESS, true},
        {"another top-level element first", "<other/><items/>", tinyxml2::XML_SUCCESS, true},
        {"wrong root", "<other><items/></other>", tinyxml2::XML_SUCCESS, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        temporary_directory_t directory;
        // An absent content compares unequal to "/" and fails the next test too, so nothing is
        // created. An empty string is still a content and makes an empty file.
        if (c.content == "/") {
            std::filesystem::create_directory(directory / "items.xml");
        } else if (c.content) {
            write_text_file(directory / "items.xml", *c.content);
        }
        read::metadata_document_t document;
        EXPECT_EQ(document.load(directory.path(), "items.xml"), c.error);
        // A second document keeps the two calls apart, so load_root cannot profit from what load
        // has already parsed.
        read::metadata_document_t lenient;
        EXPECT_EQ(lenient.load_root(directory.path(), "items.xml", "items") != nullptr, c.has_root);
    }
    // The codes the tests name, as tinyxml2 numbers them.
    static_assert(tinyxml2::XML_ERROR_FILE_COULD_NOT_BE_OPENED == 4 && tinyxml2::XML_ERROR_PARSING_ATTRIBUTE == 7 &&
                  tinyxml2::XML_ERROR_EMPTY_DOCUMENT == 13 && tinyxml2::XML_ERROR_MISMATCHED_ELEMENT == 14 &&
                  tinyxml2::XML_ELEMENT_DEPTH_EXCEEDED == 18);
}

} // namespace
} // namespace vantor::analysis::db
