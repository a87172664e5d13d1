// session.xml: the model read from the document, its update with the images
// the collector found, and the session parameters of a capture directory.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include <tinyxml2.h>

#include "analysis/analysis_options.hpp"
#include "ozqformat/capture/session_xml.hpp"
#include "recording_support.hpp"
#include "temporary_directory.hpp"
#include "testing/codec_failure.hpp"
#include "testing/shell_text.hpp"
#include "xml_fixture.hpp"

namespace vantor::ozqformat::capture {
namespace {

using vantor::testing::codec_failure_of;
using vantor::testing::codec_failure_t;
using vantor::testing::read_text_file;
using vantor::testing::temporary_directory_t;
using vantor::testing::write_text_file;

// Goes from text to model without a file, so the parsing rules can be tested apart from the
// handling of session.xml on disk.
session_xml_t parse(const std::string& text)
{
    return parse_session_xml(*vantor::testing::parse_xml(text));
}

// The version is the one attribute that cannot be left out, which makes this the smallest document
// that parses.
TEST(session_xml, a_document_without_attributes_is_the_default_model)
{
    const session_xml_t model = parse(R"(<session version="2"/>)");
    const session_xml_t defaults;
    EXPECT_EQ(model.resolution_mode, session_resolution_mode_t::normal);
    EXPECT_EQ(model.sample_rate, session_sample_rate_t::normal);
    EXPECT_EQ(model.buffer_mode, session_buffer_mode_t::streaming);
    EXPECT_FALSE(model.discard);
    EXPECT_TRUE(model.call_stack_unwinding);
    EXPECT_TRUE(model.parse_debug_info);
    EXPECT_FALSE(model.exclude_kernel_events || model.generate_spe_log || model.stop_dovek ||
                 model.use_efficient_ftrace);
    // Compared with a default-constructed model and not with a literal, so the default rate may
    // change without touching this test.
    EXPECT_EQ(model.live_rate, defaults.live_rate);
    EXPECT_TRUE(model.images.empty() && model.jitdumps.empty() && model.target.empty());
}

TEST(session_xml, attributes_become_the_model)
{
    // check is a plain function pointer, so the lambdas in the table cannot capture anything; each
    // gets the parsed model as its argument.
    struct case_t {
        const char* document;
        void (*check)(const session_xml_t&);
    };
    // Version 1 documents set the resolution with high_resolution, version 2 documents with
    // resolution_mode. The mode names are matched regardless of case, as UltraHigh and Large show.
    const case_t cases[] = {
        {R"(<session version="1" high_resolution="yes"/>)",
         [](const session_xml_t& m) { EXPECT_EQ(m.resolution_mode, session_resolution_mode_t::high); }},
        {R"(<session version="1" high_resolution="off"/>)",
         [](const session_xml_t& m) { EXPECT_EQ(m.resolution_mode, session_resolution_mode_t::normal); }},
        {R"(<session version="2" resolution_mode="UltraHigh"/>)",
         [](const session_xml_t& m) { EXPECT_EQ(m.resolution_mode, session_resolution_mode_t::ultrahigh); }},
        {R"(<session version="2" resolution_mode=""/>)",
         [](const session_xml_t& m) { EXPECT_EQ(m.resolution_mode, session_resolution_mode_t::normal); }},
        {R"(<session version="2" buffer_mode="Large"/>)",
         [](const session_xml_t& m) { EXPECT_EQ(m.buffer_mode, session_buffer_mode_t::large); }},
        {R"(<session version="2" buffer_mode=""/>)",
         [](const session_xml_t& m) { EXPECT_EQ(m.buffer_mode, session_buffer_mode_t::streaming); }},
        {R"(<session version="2" sample_rate="none"/>)",
         [](const session_xml_t& m) { EXPECT_EQ(m.sample_rate, session_sample_rate_t::none); }},
        {R"(<session version="2" keep="false" call_stack_unwinding=" NO " parse_debug_info="maybe"/>)",
         [](const session_xml_t& m) {
             // keep is stored inverted, so keep="false" turns discard on. The value " NO " counts
             // as no in spite of its blanks and capitals, while "maybe" is neither yes nor no and
             // leaves the default of true.
             EXPECT_TRUE(m.discard);
             EXPECT_FALSE(m.call_stack_unwinding);
             EXPECT_TRUE(m.parse_debug_info);
         }},
        {R"(<session version="2" live_rate="250" target="t" capture_command="run &amp; go"/>)",
         [](const session_xml_t& m) {
             // The number is converted from its text, and the entity in capture_command arrives
             // decoded as a plain ampersand.
             EXPECT_EQ(m.live_rate, 250u);
             EXPECT_EQ(m.target, "t");
             EXPECT_EQ(m.capture_command, "run & go");
         }},
        // Taken entries only, each path once; another element name between
        // them does not matter.
        {R"(<session version="2"><image path="b" enabled="no"/><image path="a" enabled="maybe"/><image path=""/>)"
         R"(<jitdump path="x.dump" use="0"/><other/><jitdump path="y.dump"/><image path="a"/><image path="c"/>)"
         R"(</session>)",
         [](const session_xml_t& m) {
             // b is switched off. a stays although its enabled value is not understood, and its
             // second mention adds nothing to the set. c has no enabled attribute and counts as
             // enabled.
             EXPECT_EQ(m.images, (std::set<std::string>{"a", "c"}));
             // For jitdumps the switch is called use, not enabled: "0" drops x.dump, and y.dump is
             // taken without the attribute.
             EXPECT_EQ(m.jitdumps, (std::set<std::string>{"y.dump"}));
         }},
    };
    for (const case_t& c : cases) {
        // A failure inside a check reports the lambda's line, so the trace is what identifies the
        // document.
        SCOPED_TRACE(c.document);
        c.check(parse(c.document));
    }
}

TEST(session_xml, broken_rules_are_code_22)
{
    // Each document breaks one rule. The fourth and fifth use the resolution attribute that
    // belongs to the other version, which is refused whatever its value.
    const std::pair<const char*, const char*> cases[] = {
        {R"(<other version="2"/>)", "the specified path is invalid"},
        {R"(<session/>)", "the version is invalid"},
        {R"(<session version="3"/>)", "the version is invalid"},
        {R"(<session version="1" resolution_mode=""/>)", "invalid resolution_mode attribute"},
        {R"(<session version="2" high_resolution="no"/>)", "invalid high_resolution attribute"},
        {R"(<session version="2" buffer_mode="huge"/>)", "invalid buffer_mode"},
        {R"(<session version="2" resolution_mode="low"/>)", "invalid resolution_mode"},
        {R"(<session version="2" sample_rate="medium"/>)", "invalid sample_rate"},
    };
    for (const auto& [document, message] : cases) {
        SCOPED_TRACE(document);
        // Both the code and the text are compared, so a document refused for the wrong reason
        // fails the test as well.
        EXPECT_EQ(codec_failure_of([&] { parse(document); }), (codec_failure_t{22, message}));
    }
}

// A capture directory with a session.xml of the given text (none when
// absent).
struct capture_fixture_t {
    // Without a text no file is written, which keeps a missing session.xml apart from one that
    // exists but cannot be read.
    explicit capture_fixture_t(std::optional<std::string> session_text)
    {
        if (session_text) {
            write_text_file(session_path(), *session_text);
        }
    }

    std::filesystem::path session_path() const { return directory.path() / "session.xml"; }
    analysis::capture_directory_t capture() const { return {directory.path()}; }

    temporary_directory_t directory;
};

// The found images are a hash set, whose order differs from one process
// to the next; the images appended follow their names.
TEST(session_xml, appended_images_follow_their_names)
{
    // m is listed already, so it keeps its place and only gains enabled="yes". The other five are
    // appended after it as a, b, k, q and z, whatever order the hash set yields.
    capture_fixture_t fixture(std::string("<session version=\"2\" target=\"t\"><image path=\"m\"/></session>"));
    update_session_xml(fixture.session_path(), {"q", "b", "m", "z", "a", "k"});
    EXPECT_THAT(read_text_file(fixture.session_path()),
                ::testing::HasSubstr(R"(<image path="m" enabled="yes"/><image path="a" enabled="yes"/>)"
                                    R"(<image path="b" enabled="yes"/><image path="k" enabled="yes"/>)"
                                    R"(<image path="q" enabled="yes"/><image path="z" enabled="yes"/></session>)"));
}

TEST(session_xml, found_images_are_enabled_or_appended_and_written_compactly)
{
    // The three situations of an update: a is listed but off, c is listed and not among the found
    // images, and b is found but not listed.
    capture_fixture_t fixture(std::string("<session version=\"2\" target=\"t\">\n"
                                          "  <image path=\"a\" enabled=\"no\"/>\n"
                                          "  <image path=\"c\"/>\n"
                                          "</session>\n"));
    update_session_xml(fixture.session_path(), {"a", "b", ""});

    const std::string written = read_text_file(fixture.session_path());
    EXPECT_THAT(written, ::testing::StartsWith("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"));
    // The indentation between the elements of the input is gone, as the document is written
    // without line breaks.
    EXPECT_EQ(written.find("\n  <image"), std::string::npos) << written;
    // Reading the result back shows that c, which was not found, is kept and that attributes of
    // the root survive the update.
    const session_xml_t model = parse(written);
    EXPECT_EQ(model.images, (std::set<std::string>{"a", "b", "c"}));
    EXPECT_EQ(model.target, "t");
    // b is one new element, after the others.
    EXPECT_THAT(written, ::testing::HasSubstr(R"(<image path="b" enabled="yes"/></session>)"));
    // The enabled="no" that a had is overwritten, so finding an image overrides an earlier choice
    // to leave it out.
    EXPECT_THAT(written, ::testing::HasSubstr(R"(<image path="a" enabled="yes"/>)"));
    // Nothing left beside it.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(fixture.directory.path())) {
        ++files;
    }
    // session.xml is the only file left; a temporary file from the writing would be counted here.
    EXPECT_EQ(files, 1u);
    // Where xmllint is installed, a second parser checks the result. shell() appends the exit
    // status to its output, so exit=0 from command -v means that the tool was found.
    if (recording_support::shell("command -v xmllint").find("exit=0") != std::string::npos) {
        // With --noout xmllint prints nothing for a well-formed document. The path is quoted
        // because it passes through a shell.
        EXPECT_THAT(recording_support::shell("xmllint --noout " +
                                             vantor::testing::shell_quoted(fixture.session_path().string())),
                    ::testing::EndsWith("exit=0\n"));
    }
}

TEST(session_xml, updating_a_missing_session_xml_creates_nothing)
{
    capture_fixture_t fixture(std::nullopt);
    // Has to return without throwing: a capture without session.xml is a normal case for the
    // update too.
    update_session_xml(fixture.session_path(), {"a"});
    EXPECT_FALSE(std::filesystem::exists(fixture.session_path()));
}

TEST(session_xml, updating_a_damaged_session_xml_is_code_22)
{
    capture_fixture_t unparsable(std::string("<session version=\"2\">"));
    // The root element is never closed. Only the code is compared, so the test does not depend on
    // the wording of the message.
    EXPECT_EQ(codec_failure_of([&] { update_session_xml(unparsable.session_path(), {"a"}); }).code, 22);
    // This one is well-formed XML, so it gets past the parser and fails on the version rule, the
    // same one that parse_session_xml applies.
    capture_fixture_t wrong_version(std::string("<session version=\"7\"/>"));
    EXPECT_EQ(codec_failure_of([&] { update_session_xml(wrong_version.session_path(), {"a"}); }),
              (codec_failure_t{22, "the version is invalid"}));
}

TEST(session_xml, a_failed_write_leaves_session_xml_byte_identical)
{
    // The update would change this text in several ways: it enables a, appends b and drops the
    // line breaks. Any write to the real file would therefore show in the comparison.
    const std::string original = "<session version=\"1\">\n <image path=\"a\" enabled=\"no\"/>\n</session>\n";
    capture_fixture_t fixture(original);
    // Half the document reaches the disk, then the disk is full.
    const session_file_writer_t half_then_full = [](const std::filesystem::path& path, std::string_view bytes) {
        // Writes to whatever path it is given. Since session.xml is found unchanged afterwards,
        // that path has to be a different file, which takes the place of session.xml only after a
        // successful write.
        write_text_file(path, bytes.substr(0, bytes.size() / 2));
        // The update puts the writer's code into its message as a number; this constant of
        // tinyxml2 is the 5 expected below.
        return int(tinyxml2::XML_ERROR_FILE_READ_ERROR);
    };
    // A failed write has code 0, which sets it apart from code 22 for a document that breaks the
    // rules.
    EXPECT_EQ(codec_failure_of([&] {
                  update_session_xml(fixture.session_path(), {"a", "b"}, half_then_full);
              }),
              (codec_failure_t{0, "session.xml could not be written due to 5"}));
    EXPECT_EQ(read_text_file(fixture.session_path()), original);
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(fixture.directory.path())) {
        ++files;
    }
    // The half-written file must be gone as well, not just kept away from session.xml.
    EXPECT_EQ(files, 1u);

    // A real full disk: the temporary file is /dev/full's twin.
    const session_file_writer_t full_disk = [](const std::filesystem::path&, std::string_view bytes) {
        // On Linux /dev/full accepts being opened, but writing to it fails for lack of space.
        std::FILE* file = std::fopen("/dev/full", "wb");
        // A short document fits into the stdio buffer, so fwrite may succeed and the error appears
        // only when fflush passes the bytes on. Without the flush the failure would surface at
        // fclose alone.
        const bool written = file != nullptr && std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size() &&
                             std::fflush(file) == 0;
        // Evaluated as a statement of its own, so the file is closed even when the write has
        // failed.
        const bool closed = file != nullptr && std::fclose(file) == 0;
        return written && closed ? int(tinyxml2::XML_SUCCESS) : int(tinyxml2::XML_ERROR_FILE_READ_ERROR);
    };
    EXPECT_EQ(codec_failure_of([&] { update_session_xml(fixture.session_path(), {"b"}, full_disk); }).code, 0);
    EXPECT_EQ(read_text_file(fixture.session_path()), original);
}

TEST(session_parameters, a_capture_without_session_xml_has_the_default_parameters)
{
    capture_fixture_t fixture(std::nullopt);
    // A missing session.xml gives empty parameters and no exception, unlike a damaged one.
    const analysis_session_parameters_t parameters = load_session_parameters(fixture.capture(), {});
    EXPECT_TRUE(parameters.images.empty());
    EXPECT_TRUE(parameters.jitdumps.empty());
    EXPECT_FALSE(parameters.session_xml_present);

    // A directory of that name is no document either.
    std::filesystem::create_directory(fixture.session_path());
    // An existence check alone would accept the directory, so the loader has to ask for a regular
    // file.
    EXPECT_FALSE(load_session_parameters(fixture.capture(), {}).session_xml_present);
}

TEST(session_parameters, an_unparsable_session_xml_is_code_22)
{
    capture_fixture_t fixture(std::string(""));
    // A file that exists but does not parse is an error, whereas a missing one is not. The number
    // in the message is tinyxml2's own error code, 13, for a document without content.
    EXPECT_EQ(codec_failure_of([&] { load_session_parameters(fixture.capture(), {}); }),
              (codec_failure_t{22, "session.xml could not be parsed. XMLError=13"}));
}

TEST(session_parameters, options_add_the_images_and_jitdumps_directories)
{
    capture_fixture_t fixture(std::string(R"(<session version="2"><image path="listed"/></session>)"));
    const auto images = fixture.directory.path() / "images";
    // Both trees get a nested file, because the two directories are searched differently: images
    // takes its top level only, while jitdumps is searched at every depth.
    std::filesystem::create_directories(images / "debug-files");
    write_text_file(images / "libx.so", "x");
    write_text_file(images / "debug-files" / "libx.debug", "x");
    const auto jitdumps = fixture.directory.path() / "jitdumps";
    std::filesystem::create_directories(jitdumps / "deeper");
    write_text_file(jitdumps / "jit-1.dump", "x");
    write_text_file(jitdumps / "deeper" / "jit-2.dump", "x");

    analysis::analysis_options_t options;
    // With neither option set, the files on disk are ignored and the listed image is the only one.
    EXPECT_EQ(load_session_parameters(fixture.capture(), options).images,
              (analysis::images::image_name_set_t{"listed"}));
    options.take_images_directory = true;
    options.take_jitdumps_directory = true;
    const analysis_session_parameters_t parameters = load_session_parameters(fixture.capture(), options);
    // The images directory's own files only: debug files are no images.
    EXPECT_EQ(parameters.images, (analysis::images::image_name_set_t{"libx.so", "listed"}));
    // Images are compared by name but jitdumps by canonical path. The expected paths are made
    // canonical too, as the temporary directory may itself be reached through a symbolic link.
    EXPECT_EQ(parameters.jitdumps,
              (std::set<std::filesystem::path>{std::filesystem::canonical(jitdumps / "jit-1.dump"),
                                               std::filesystem::canonical(jitdumps / "deeper" / "jit-2.dump")}));
    EXPECT_TRUE(parameters.session_xml_present);
}

// Changes the process's current directory for one test.
class current_directory_t {
public:
    // The old directory is saved in the initializer, before the body changes it; the other way
    // round it would be lost.
    explicit current_directory_t(const std::filesystem::path& path) : previous_(std::filesystem::current_path())
    {
        std::filesystem::current_path(path);
    }
    // Runs when the test leaves early as well, so later tests in the same process do not inherit
    // the changed directory.
    ~current_directory_t() { std::filesystem::current_path(previous_); }

private:
    std::filesystem::path previous_;
};

TEST(session_parameters, jitdump_texts_resolve_against_the_capture_directory_only)
{
    // Declared before the guard that enters it. Locals are destroyed in reverse order, so the
    // process has left this directory by the time it is destroyed.
    temporary_directory_t elsewhere;
    write_text_file(elsewhere.path() / "x.dump", "x");
    write_text_file(elsewhere.path() / "absolute.dump", "x");
    // Six entries, of which two files remain. in/capture.dump is listed under two spellings that
    // resolve to the same path, missing.dump does not exist, and in is a directory.
    capture_fixture_t fixture(
        "<session version=\"2\"><jitdump path=\"x.dump\"/><jitdump path=\"in/capture.dump\"/>"
        "<jitdump path=\"./in/../in/capture.dump\"/><jitdump path=\"missing.dump\"/><jitdump path=\"in\"/>"
        "<jitdump path=\"" +
        (elsewhere.path() / "absolute.dump").string() + "\"/></session>");
    std::filesystem::create_directory(fixture.directory.path() / "in");
    write_text_file(fixture.directory.path() / "in" / "capture.dump", "x");

    // x.dump is only in the current directory: not the capture's.
    const current_directory_t in_elsewhere(elsewhere.path());
    const analysis_session_parameters_t parameters = load_session_parameters(fixture.capture(), {});
    // The absolute path is accepted although it lies outside the capture, so the capture directory
    // is a base for relative paths and not a limit.
    EXPECT_EQ(parameters.jitdumps, (std::set<std::filesystem::path>{
                                       std::filesystem::canonical(elsewhere.path() / "absolute.dump"),
                                       std::filesystem::canonical(fixture.directory.path() / "in" / "capture.dump")}));
}

// A listed path that runs through a regular file names nothing, and is
// skipped as a missing file is; a path that cannot be queried still fails.
TEST(session_parameters, a_jitdump_path_through_a_regular_file_is_skipped)
{
    capture_fixture_t fixture(std::string(R"(<session version="2"><jitdump path="f/x.dump"/>)"
                                          R"(<jitdump path="f/deeper/y.dump"/><jitdump path="ok.dump"/></session>)"));
    // With f as a regular file the system reports that a path component is not a directory, which
    // is a different error from a missing file. Both have to lead to a skip.
    write_text_file(fixture.directory.path() / "f", "a regular file");
    write_text_file(fixture.directory.path() / "ok.dump", "x");
    // The two bad entries come first in the document, so finding ok.dump shows that the loop goes
    // on after them.
    EXPECT_EQ(load_session_parameters(fixture.capture(), {}).jitdumps,
              (std::set<std::filesystem::path>{std::filesystem::canonical(fixture.directory.path() / "ok.dump")}));

    // A name too long for the file system is no missing file.
    capture_fixture_t too_long("<session version=\"2\"><jitdump path=\"" + std::string(300, 'n') + "\"/></session>");
    // A component of 300 characters exceeds the usual limit of 255. This error reaches the caller
    // as a filesystem_error and is not turned into a codec failure.
    EXPECT_THROW(load_session_parameters(too_long.capture(), {}), std::filesystem::filesystem_error);
}

} // namespace
} // namespace vantor::ozqformat::capture
