/*
 * Checks how captured.xml is turned into the capture model, first from text in memory and then
 * through load_captured_xml from a file. Attributes are read leniently: a missing or unreadable
 * value falls back to a default, while a wrong root, a wrong version or a malformed counter ends
 * the read with an exception. Most tests wrap small fragments in a valid root, parse them and look
 * at the model, and the failing documents are compared by the text of the error. Two cases carry
 * the protocol on into check_protocol_version, since an unreadable number must not pass as a
 * supported one.
 */
#include "ozqformat/xml/captured_xml.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ozqformat/capture/capture_version_code.hpp"
#include "temporary_directory.hpp"
#include "xml_fixture.hpp"

namespace vantor::ozqformat::xml {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// The XML document is gone when this returns, so the tests see what the model holds by itself and
// not text that belongs to the document.
captured_xml_t parse(const std::string& text)
{
    const auto document = testing::parse_xml(text);
    return parse_captured_xml(*document);
}

// A captured.xml with the given root attributes (after version="1") and
// children.
std::string captured(const std::string& attributes, const std::string& children = "")
{
    return "<captured version=\"1\" " + attributes + ">" + children + "</captured>";
}

TEST(captured_xml, a_full_document)
{
    // One document with each kind of value in it: hexadecimal numbers (0x10 is 16), a negative
    // delta, a creation time beyond 32 bits, an escaped ampersand, and the three spellings "yes",
    // " On " and "1" for true. The blanks around On show that flags are trimmed and read without
    // regard to case.
    const auto model = parse(
        "<?xml version=\"1.0\"?>"
        "<captured version=\"1\" type=\"perf\" protocol=\"965\" product=\"7\" product_tag=\"beta\" error=\"E &amp; F\""
        " created=\"1700000000000\" live_energy_delta=\"-5\" backtrace_processing=\"NONE\" vantor_version=\"42\">"
        "<target name=\"board\" os=\"Linux\" os_version=\"6.1\" sample_rate=\"1000\" cores=\"8\" gpu_cores=\"0x10\""
        " supports_live=\"yes\" local_capture=\" On \" off_cpu_profiling=\"1\"/>"
        "<gpus><gpu id=\"3\"/></gpus>"
        "<counters><counter type=\"cycles\" key=\"0x11\"/><spe key=\"9\" id=\"cpu0\"/>"
        "<counter counter=\"atrace_enable\" key=\"12\"/></counters>"
        "</captured>");
    EXPECT_EQ(model.protocol.type, capture_protocol_type_t::perf);
    EXPECT_EQ(model.protocol.protocol, 965u);
    // An explicit product is kept as it is. Without the attribute it would be a copy of the
    // protocol, 965.
    EXPECT_EQ(model.protocol.product, 7);
    EXPECT_EQ(model.protocol.product_tag, "beta");
    EXPECT_EQ(model.error, "E & F");
    EXPECT_EQ(model.created, 1700000000000u);
    EXPECT_EQ(model.live_energy_delta, -5);
    EXPECT_EQ(model.backtrace_processing, backtrace_processing_t::none);
    EXPECT_EQ(model.vantor_version, 42);
    EXPECT_EQ(model.target.name, "board");
    EXPECT_EQ(model.target.os, "Linux");
    EXPECT_EQ(model.target.os_version, "6.1");
    EXPECT_EQ(model.target.sample_rate, 1000u);
    EXPECT_EQ(model.target.cores, 8u);
    EXPECT_EQ(model.target.gpu_cores, 16u);
    EXPECT_TRUE(model.target.supports_live);
    EXPECT_TRUE(model.target.local_capture);
    EXPECT_TRUE(model.target.off_cpu_profiling);
    EXPECT_THAT(model.gpus, ElementsAre(3u));
    // The spe element stands between the two counters but goes into its own map. The counter name
    // may come from the attribute "type" or from "counter".
    ASSERT_EQ(model.counters.size(), 2u);
    EXPECT_EQ(model.counters[0].common.counter_name, "cycles");
    EXPECT_EQ(model.counters[0].key, counter_key_t{0x11});
    EXPECT_EQ(model.counters[1].common.counter_name, "atrace_enable");
    EXPECT_THAT(model.spe, ElementsAre(Pair("cpu0", 9u)));
}

TEST(captured_xml, edges)
{
    // A check gets the finished model, so a row can test several fields of one document. The
    // document is a std::string because most rows are put together by captured().
    struct case_t {
        const char* name;
        std::string document;
        std::function<void(const captured_xml_t&)> check;
    };
    const std::vector<case_t> cases{
        {"PERF in capitals is perf", captured("type=\"PERF\""),
         [](const auto& m) { EXPECT_EQ(m.protocol.type, capture_protocol_type_t::perf); }},
        {"perf and a blank is other", captured("type=\"perf \""),
         [](const auto& m) { EXPECT_EQ(m.protocol.type, capture_protocol_type_t::other); }},
        {"no type is other", captured(""),
         [](const auto& m) { EXPECT_EQ(m.protocol.type, capture_protocol_type_t::other); }},
        {"a missing product is the protocol", captured("protocol=\"-980\""),
         [](const auto& m) {
             // The same number in two forms: the protocol keeps the unsigned 32-bit pattern, the
             // product taken from it is signed and stays -980.
             EXPECT_EQ(m.protocol.protocol, static_cast<std::uint32_t>(-980));
             EXPECT_EQ(m.protocol.product, -980);
         }},
        {"a product of 0 stays 0", captured("protocol=\"965\" product=\"0\""),
         [](const auto& m) { EXPECT_EQ(m.protocol.product, 0); }},
        {"main with blanks around it is no tag", captured("product_tag=\" main\t\""),
         [](const auto& m) { EXPECT_EQ(m.protocol.product_tag, ""); }},
        {"Main stays Main", captured("product_tag=\"Main\""),
         [](const auto& m) { EXPECT_EQ(m.protocol.product_tag, "Main"); }},
        {"blanks only is no tag", captured("product_tag=\" \t \""),
         [](const auto& m) { EXPECT_EQ(m.protocol.product_tag, ""); }},
        {"UTF-8 edges of a tag stay", captured("product_tag=\" Z\xC3\xA4hler\xC3\xBC \""),
         [](const auto& m) { EXPECT_EQ(m.protocol.product_tag, "Z\xC3\xA4hler\xC3\xBC"); }},
        {"no backtrace_processing is unspecified", captured(""),
         [](const auto& m) { EXPECT_EQ(m.backtrace_processing, backtrace_processing_t::unspecified); }},
        {"backtrace_processing Perf", captured("backtrace_processing=\"Perf\""),
         [](const auto& m) { EXPECT_EQ(m.backtrace_processing, backtrace_processing_t::perf); }},
        {"backtrace_processing other text", captured("backtrace_processing=\"dwarf\""),
         [](const auto& m) { EXPECT_EQ(m.backtrace_processing, backtrace_processing_t::unspecified); }},
        {"the last target wins whole",
         captured("", "<target name=\"a\" cores=\"4\" supports_live=\"true\"/><target name=\"b\"/>"),
         [](const auto& m) {
             // The second target gives nothing but a name. The 4 cores and the live flag of the
             // first must not show through, so targets are replaced as a whole and not merged
             // attribute by attribute.
             EXPECT_EQ(m.target.name, "b");
             EXPECT_EQ(m.target.cores, 0u);
             EXPECT_FALSE(m.target.supports_live);
         }},
        {"gpu ids of every gpus element form one set",
         captured("", "<gpus><gpu id=\"1\"/><gpu id=\"1\"/></gpus><gpus><gpu id=\"0\"/></gpus>"),
         [](const auto& m) { EXPECT_THAT(m.gpus, ElementsAre(0u, 1u)); }},
        {"a repeated spe id takes the last key",
         captured("", "<counters><spe id=\"s\" key=\"3\"/></counters><counters><spe id=\"s\" key=\"5\"/></counters>"),
         [](const auto& m) { EXPECT_THAT(m.spe, ElementsAre(Pair("s", 5u))); }},
        {"counters of every counters element in document order",
         captured("", "<counters><counter type=\"a\"/><spe id=\"s\"/><counter type=\"b\"/></counters>"
                      "<counters><counter type=\"c\"/></counters>"),
         [](const auto& m) {
             // The order matters because the capture properties keep the first counter of a
             // repeated key. Neither the spe element in between nor the start of a second counters
             // element may change it.
             ASSERT_EQ(m.counters.size(), 3u);
             EXPECT_EQ(m.counters[0].common.counter_name, "a");
             EXPECT_EQ(m.counters[1].common.counter_name, "b");
             EXPECT_EQ(m.counters[2].common.counter_name, "c");
         }},
        {"other elements and attributes are ignored", captured("colour=\"red\"", "<extra><target name=\"x\"/></extra>"),
         [](const auto& m) { EXPECT_EQ(m.target.name, ""); }},
        {"unreadable numbers keep their defaults",
         captured("protocol=\"x\" created=\"-\" vantor_version=\"v2\"", "<target cores=\"many\"/>"),
         [](const auto& m) {
             // None of the four texts starts with a usable number: "x", a lone minus, "v2" and
             // "many". Each field keeps 0 and the document is still accepted.
             EXPECT_EQ(m.protocol.protocol, 0u);
             EXPECT_EQ(m.created, 0u);
             EXPECT_EQ(m.vantor_version, 0);
             EXPECT_EQ(m.target.cores, 0u);
         }},
        // Numbers beyond 32 bits used to wrap: protocol 4294968176 read as
        // the supported 880. Now it reads as missing, an unsupported 0.
        {"a protocol beyond 32 bits reads as missing", captured("protocol=\"4294968176\""),
         [](const auto& m) {
             // 4294968176 is 2^32 + 880. The product has no attribute of its own and follows the
             // protocol, so it is 0 as well and not a leftover 880.
             EXPECT_EQ(m.protocol.protocol, 0u);
             EXPECT_EQ(m.protocol.product, 0);
             EXPECT_FALSE(check_protocol_version(m.protocol.protocol));
         }},
    };
    // The checks run inside lambdas shared by many rows, so the trace is what tells which document
    // a failure belongs to.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.check(parse(c.document));
    }
}

TEST(captured_xml, a_long_error_text_is_read_whole)
{
    // One MiB of text in a single attribute, with one character that has to be escaped. It shows
    // that the text is neither cut at some buffer size nor shifted where the entity is decoded.
    std::string error(1 << 20, 'e');
    error[1000] = '&';
    std::string escaped = error;
    // The one character at 1000 becomes five, so the document is four characters longer than the
    // text expected back.
    escaped.replace(1000, 1, "&amp;");
    EXPECT_EQ(parse(captured("error=\"" + escaped + "\"")).error, error);
}

TEST(captured_xml, refused_documents)
{
    // The root must be called captured, stand at the top and have version 1. "0x1z" passes: the
    // hexadecimal 1 is read and the character behind it ignored. The two long versions are 1 +
    // 2^32 and 1 - 2^32, which differ from 1 only above the low 32 bits. "<no exception>" is the
    // text for a call that threw nothing.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"<capture version=\"1\"/>", "the specified path is invalid: Invalid captured.xml contents"},
        {"<other><captured version=\"1\"/></other>", "the specified path is invalid: Invalid captured.xml contents"},
        {"<captured/>", "the version is invalid: Invalid captured.xml contents"},
        {"<captured version=\"2\"/>", "the version is invalid: Invalid captured.xml contents"},
        {"<captured version=\"0x1z\"/>", "<no exception>"},
        // The XML library alone keeps the low 32 bits and reads 1.
        {"<captured version=\"4294967297\"/>", "the version is invalid: Invalid captured.xml contents"},
        {"<captured version=\"-4294967295\"/>", "the version is invalid: Invalid captured.xml contents"},
        // A malformed counter ends the read: no model is returned.
        {captured("", "<counters><counter type=\"a\" energy_type=\"watts\"/></counters>"),
         "invalid energy_type: Invalid counter xml element"},
    };
    for (const auto& [document, failure] : cases) {
        EXPECT_EQ(testing::codec_failure_text([&] { parse(document); }), failure) << document;
    }
}

TEST(captured_xml, load_errors_name_the_xml_error)
{
    // The root counts as the first level, so the loops start at 1 and add depth - 1 gpus elements.
    // nested(3) is the root with two gpus elements inside.
    const auto nested = [](int depth) {
        std::string text = "<captured version=\"1\">";
        for (int i = 1; i < depth; ++i) {
            text += "<gpus>";
        }
        for (int i = 1; i < depth; ++i) {
            text += "</gpus>";
        }
        return text + "</captured>";
    };
    struct case_t {
        const char* name;
        // Three states share this field, and an empty string is not the same as none: it writes a
        // file without content, while none writes no file.
        std::optional<std::string> content; // none: no file; "/": a directory
        std::string failure;
    };
    const std::string prefix = "captured.xml could not be parsed. XMLError=";
    const std::string suffix = ": Invalid captured.xml contents";
    // The number in the message comes from the XML library. A missing file and a directory give
    // the same number, so the text can't tell them apart. An empty file is a different error. The
    // nesting limit lies between 98 and 99 levels, the root included. The wrong root has no number
    // because the XML itself parsed and the later check of the root refused it.
    const std::vector<case_t> cases{
        {"missing", std::nullopt, prefix + "4" + suffix},
        {"a directory", "/", prefix + "4" + suffix},
        {"empty", "", prefix + "13" + suffix},
        {"truncated in an attribute", "<captured version=\"1", prefix + "7" + suffix},
        {"unclosed element", "<captured version=\"1\"><target>", prefix + "14" + suffix},
        {"mismatched element", "<captured version=\"1\"></capture>", prefix + "14" + suffix},
        {"99 nested elements", nested(99), prefix + "18" + suffix},
        {"98 nested elements", nested(98), "<no exception>"},
        {"wrong root", "<session version=\"1\"/>", "the specified path is invalid" + suffix},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory for each row, so that the file or directory made for one row can't be
        // found by the next, above all by the row that expects nothing there.
        testing::temporary_directory_t directory;
        const auto path = directory / "captured.xml";
        // Comparing an optional without a value with "/" is false, so the missing case gets past
        // both branches and nothing is created.
        if (c.content == "/") {
            std::filesystem::create_directory(path);
        } else if (c.content) {
            // The branch asks whether there is content at all, not whether it is empty, so the
            // empty row still gets its file.
            testing::write_text_file(path, *c.content);
        }
        EXPECT_EQ(testing::codec_failure_text([&] { load_captured_xml(path); }), c.failure);
    }

    // The good path from file to decision: -980 is read from disk, kept as an unsigned pattern and
    // recognised as the supported development version 9.8.0.
    testing::temporary_directory_t directory;
    testing::write_text_file(directory / "captured.xml", captured("type=\"perf\" protocol=\"-980\""));
    const auto model = load_captured_xml(directory / "captured.xml");
    EXPECT_TRUE(check_protocol_version(model.protocol.protocol));
}

} // namespace
} // namespace vantor::ozqformat::xml
