/*
 * Checks how the state metadata of a database is written to state.xml and read back. Output is
 * compared as exact text, so attribute order and escaping are part of what is tested, while the
 * reader also gets hand-written documents. Reading is lenient: a missing or malformed file, or
 * another version, gives no value, and an odd attribute falls back to a default. Writing fails
 * with a message that names the file.
 */
#include "analysis/db/read/metadata/db_state_metadata_reader.hpp"
#include "analysis/db/write/metadata/db_state_metadata_writer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "temporary_directory.hpp"
#include "xml_fixture.hpp"
#include "xmllint.hpp"

namespace vantor::analysis::db {
namespace {

using testing::read_text_file;
using testing::temporary_directory_t;
using testing::write_text_file;

// The root element follows with no newline between, as the exact comparisons below expect.
constexpr const char* declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

// Replaces the clock in the writer's last argument, so created is known beforehand: one second is
// written as 1000000 microseconds.
std::chrono::system_clock::time_point at_seconds(std::int64_t seconds)
{
    return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
}

std::optional<state_metadata_t> read_document(const std::string& text)
{
    temporary_directory_t directory;
    write_text_file(directory / "state.xml", text);
    return read::read_state_metadata(directory.path());
}

TEST(state_metadata, written_in_order_and_read_back)
{
    temporary_directory_t directory;
    // The writer takes the edition before the name, while state_metadata_t holds the name first.
    // The two texts differ, so a swap would show.
    write::write_state_metadata(directory.path(), "Ed <1>", "capture & co", 1234, time_unit_t::cycles,
                                /*application_mode=*/true, /*backtraces_enabled=*/false, at_seconds(1));
    EXPECT_EQ(read_text_file(directory / "state.xml"),
              std::string(declaration) +
                  "<state version=\"20240819\" name=\"capture &amp; co\" edition=\"Ed &lt;1&gt;\" created=\"1000000\" "
                  "stop_time=\"1234\" application_mode=\"true\" backtraces_enabled=\"false\" time_unit=\"cycles\"/>");
    VANTOR_EXPECT_WELL_FORMED(directory / "state.xml");
    EXPECT_EQ(read::read_state_metadata(directory.path()),
              (state_metadata_t{"capture & co", "Ed <1>", 1000000, 1234, true, true, false}));
}

TEST(state_metadata, the_default_flags_are_left_out)
{
    temporary_directory_t directory;
    // application_mode false and backtraces_enabled true are the defaults, so neither is written
    // and the reader has to supply them.
    write::write_state_metadata(directory.path(), "", "", 0, time_unit_t::nanoseconds, false, true, at_seconds(0));
    EXPECT_EQ(read_text_file(directory / "state.xml"),
              std::string(declaration) + "<state version=\"20240819\" name=\"\" edition=\"\" created=\"0\" "
                                         "stop_time=\"0\" time_unit=\"nanoseconds\"/>");
    EXPECT_EQ(read::read_state_metadata(directory.path()), (state_metadata_t{"", "", 0, 0, false, false, true}));
}

TEST(state_metadata, created_is_the_clock_in_microseconds)
{
    temporary_directory_t directory;
    // Read before the write, which is given no time and takes the clock itself, so created may not
    // be earlier. The upper limit of a minute leaves room for a slow machine.
    const auto before =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    write::write_state_metadata(directory.path(), "e", "n", 5, time_unit_t::nanoseconds, false, true);
    const auto state = read::read_state_metadata(directory.path());
    ASSERT_TRUE(state);
    EXPECT_GE(state->created, before);
    EXPECT_LE(state->created - before, 60'000'000);
}

TEST(state_metadata, versions_other_than_the_current_one_read_as_absent)
{
    // The empty string leaves the version attribute out, which counts as a mismatch too.
    for (const std::string version :
         {"version=\"20240818\"", "version=\"1\"", "", "version=\"20240819x\"", "version=\"4315207115\""}) {
        // 4315207115 is 20240819 + 2^32: it must not wrap into the current version.
        const auto state = read_document("<state " + version + " name=\"n\"/>");
        if (version == "version=\"20240819x\"") {
            EXPECT_TRUE(state) << "the leading number is taken";
        } else {
            EXPECT_FALSE(state) << version;
        }
    }
    // Another root element, an empty file, a tag cut short and a directory without the file all
    // read as absent and raise no error.
    EXPECT_FALSE(read_document("<other version=\"20240819\"/>"));
    EXPECT_FALSE(read_document(""));
    EXPECT_FALSE(read_document("<state version=\"20240819\""));
    temporary_directory_t empty;
    EXPECT_FALSE(read::read_state_metadata(empty.path()));
}

TEST(state_metadata, reader_edges)
{
    struct case_t {
        std::string attributes;
        // In order: name, edition, created, stop time, cycles, application mode, backtraces. What
        // a document leaves out reads as empty, 0 or false, except backtraces, which are on.
        state_metadata_t expected;
    };
    // Flag words match regardless of case and surrounding blanks, and an unknown word keeps the
    // default, so "maybe" leaves backtraces on. A number that does not parse, such as "x", gives
    // 0.
    const std::vector<case_t> cases{
        // Only the exact word means cycles.
        {"time_unit=\"Cycles\"", {"", "", 0, 0, false, false, true}},
        {"time_unit=\"cycles\"", {"", "", 0, 0, true, false, true}},
        {"backtraces_enabled=\"No\"", {"", "", 0, 0, false, false, false}},
        {"backtraces_enabled=\"0\"", {"", "", 0, 0, false, false, false}},
        {"backtraces_enabled=\" off \"", {"", "", 0, 0, false, false, false}},
        {"backtraces_enabled=\"maybe\"", {"", "", 0, 0, false, false, true}},
        {"application_mode=\"YES\"", {"", "", 0, 0, false, true, true}},
        // Written signed, read unsigned: -1 keeps its bits.
        {"stop_time=\"-1\"", {"", "", 0, UINT64_MAX, false, false, true}},
        {"created=\"-5\" stop_time=\"x\"", {"", "", -5, 0, false, false, true}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_document("<state version=\"20240819\" " + c.attributes + "/>"), c.expected) << c.attributes;
    }
}

TEST(state_metadata, an_unwritable_directory_names_state_xml)
{
    temporary_directory_t directory;
    // The writer does not create the directory it is given, so the file cannot be written there.
    EXPECT_EQ(testing::codec_failure_text([&] {
                  write::write_state_metadata(directory / "missing", "", "", 0, time_unit_t::nanoseconds, false, true);
              }),
              "state.xml could not be written due to 4: Could not write metadata file to db");
}

} // namespace
} // namespace vantor::analysis::db
