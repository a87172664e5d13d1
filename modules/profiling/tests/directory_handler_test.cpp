/*
 * Feeds hand-built directory packets to the directory handler and checks what it leaves behind:
 * the three header bytes, the stored declarations and the thread-id size passed on to the capture
 * handler. Helpers lay out the head and the declarations, a fixture wires the two handlers
 * together, and failures are compared as whole exception texts. The handler's order of work runs
 * through the tests: the header is stored first, then each declaration, and the thread-id size
 * last. A packet that fails halfway therefore leaves a mixed state, which is checked piece by
 * piece.
 */
#include "profiling/common/TimelineDirectoryCaptureCommandHandler.hpp"

#include <gtest/gtest.h>

#include "packet_bytes.hpp"
#include "profiling/common/ProfilingException.hpp"

namespace kov::pipe {
namespace {

using testing::packet_bytes_t;

// Satisfies the decoder the capture handler must be built with. These tests run only the directory
// handler, which passes on a thread-id size and no timeline messages.
class null_decoder_t final : public ITimelineDecoder {
public:
    TimelineDecodeStatus OnEntity(const TimelineEntity&) override { return TimelineDecodeStatus::Ok; }
    TimelineDecodeStatus OnEventClass(const TimelineEventClass&) override { return TimelineDecodeStatus::Ok; }
    TimelineDecodeStatus OnEvent(const TimelineEvent&) override { return TimelineDecodeStatus::Ok; }
    TimelineDecodeStatus OnLabel(const TimelineLabel&) override { return TimelineDecodeStatus::Ok; }
    TimelineDecodeStatus OnRelationship(const TimelineRelationship&) override { return TimelineDecodeStatus::Ok; }
};

// Member order matters: members are built top to bottom, and each handler is given the member
// above it.
struct directory_fixture_t {
    null_decoder_t decoder;
    TimelineCaptureCommandHandler messages{1, 1, 0, decoder};
    TimelineDirectoryCaptureCommandHandler directory{1, 0, 0, messages};
};

// Head bytes 9 and 8, then the thread-id size and the declaration count.
packet_bytes_t head(std::uint8_t thread_id_size, std::uint32_t count)
{
    packet_bytes_t bytes;
    bytes.u8(9).u8(8).u8(thread_id_size).u32(count);
    return bytes;
}

// Appends an id and four length-prefixed texts in the order the reader expects them. Each text
// pads itself to a multiple of four bytes, so a declaration's own fields stay word-spaced even
// though it starts after a 7-byte head.
void declaration(packet_bytes_t& bytes, std::uint32_t id, std::string_view name, std::string_view ui_name,
                 std::string_view types, std::string_view names)
{
    bytes.u32(id).text(name).text(ui_name).text(types).text(names);
}

const std::string swtrace_file = "modules/profiling/src/common/SwTrace.cpp";

// Builds the complete expected text, so a change in the field name, function, path or line number
// of a failure breaks the comparison.
std::string failure_text(const char* field, int line)
{
    return std::string("Error ") + field + " is an invalid size at function ReadSwTraceMessage [" + swtrace_file + ":" +
           std::to_string(line) + "]";
}

// An empty result means that nothing was thrown. Exceptions of other types are not caught and fail
// the test by themselves.
std::string failure_of(directory_fixture_t& fixture, const PipePacket& packet)
{
    try {
        fixture.directory(packet);
    } catch (const ProfilingException& error) {
        return error.what();
    }
    return "";
}

TEST(directory_handler, short_data_is_ignored_and_count_zero_hands_over)
{
    directory_fixture_t fixture;
    const auto bytes = head(8, 0).u8(0);
    // Only 7 of the 8 bytes are handed over. The length check comes before the header is written,
    // so the header stays all zero.
    fixture.directory(bytes.packet(1, 0, 7));
    EXPECT_EQ(fixture.messages.GetThreadIdSize(), 0u);
    EXPECT_EQ(fixture.directory.GetHeader(), (std::array<std::uint8_t, 3>{0, 0, 0}));

    // With the eighth byte the packet is accepted: the head gives 9, 8, 8, the count at offsets 3
    // to 6 is 0, and the size is handed over after a loop that never runs.
    fixture.directory(bytes.packet(1, 0, 8));
    EXPECT_EQ(fixture.messages.GetThreadIdSize(), 8u);
    EXPECT_EQ(fixture.directory.GetHeader(), (std::array<std::uint8_t, 3>{9, 8, 8}));
    EXPECT_TRUE(fixture.directory.GetSwTraceMessageDeclarations().empty());
}

TEST(directory_handler, declarations_follow_the_unaligned_count)
{
    directory_fixture_t fixture;
    auto bytes = head(4, 2);
    // L = 1 takes 8 bytes, L = 9 takes 16: the next field starts after them.
    declaration(bytes, 0x01020304, "", "eightchr", "ps", "guid,value");
    // "pI@" has L = 4 and needs no padding, while "a,,b" has L = 5 and takes three padding bytes,
    // 12 bytes with its length word.
    declaration(bytes, 7, "n", "", "pI@", "a,,b");
    ASSERT_EQ(bytes.size(), 7u + (4 + 8 + 16 + 8 + 16) + (4 + 8 + 8 + 8 + 12));
    ASSERT_EQ(bytes.data[3], 2); // count, least significant byte first at offset 3
    fixture.directory(bytes.packet(1, 0));

    // Argument types become one character each, and argument names are split at commas with the
    // empty middle name kept.
    const std::vector<SwTraceMessageDeclaration> expected{
        {0x01020304, "", "eightchr", {'p', 's'}, {"guid", "value"}},
        {7, "n", "", {'p', 'I', '@'}, {"a", "", "b"}},
    };
    EXPECT_EQ(fixture.directory.GetSwTraceMessageDeclarations(), expected);
    EXPECT_EQ(fixture.messages.GetThreadIdSize(), 4u);
}

// A comma ends a name, and what follows the last comma counts only if it is not empty. So "a,b,"
// gives two names, "," gives one empty name and "" gives none.
TEST(directory_handler, argument_names_split_at_commas)
{
    const std::vector<std::pair<std::string_view, std::vector<std::string>>> cases{
        {"a,,b", {"a", "", "b"}}, {"a,b,", {"a", "b"}}, {"", {}}, {",", {""}}, {",x", {"", "x"}}, {"one", {"one"}},
    };
    for (const auto& [joined, names] : cases) {
        // Declarations pile up in a handler, so each case needs its own fixture for the size of 1
        // to hold.
        directory_fixture_t fixture;
        auto bytes = head(8, 1);
        declaration(bytes, 1, "n", "u", "pp", joined); // two types, any number of names
        fixture.directory(bytes.packet(1, 0));
        ASSERT_EQ(fixture.directory.GetSwTraceMessageDeclarations().size(), 1u);
        EXPECT_EQ(fixture.directory.GetSwTraceMessageDeclarations()[0].m_ArgNames, names) << joined;
    }
}

// The two packets carry the same declaration with the same id, and both copies are kept: nothing
// is merged by id. The thread-id size goes from 4 to 8.
TEST(directory_handler, a_later_directory_appends_and_replaces_the_thread_id_size)
{
    directory_fixture_t fixture;
    auto first = head(4, 1);
    declaration(first, 1, "a", "A", "p", "x");
    auto second = head(8, 1);
    declaration(second, 1, "a", "A", "p", "x");
    fixture.directory(first.packet(1, 0));
    fixture.directory(second.packet(1, 0));
    EXPECT_EQ(fixture.directory.GetSwTraceMessageDeclarations().size(), 2u);
    EXPECT_EQ(fixture.messages.GetThreadIdSize(), 8u);
}

// Each field's failure carries its fixed location; the declarations read
// before stay, and the thread-id size waits for a directory read to its end.
TEST(directory_handler, bad_declarations_throw_with_the_field_location)
{
    struct case_t {
        const char* what;
        packet_bytes_t bad; // the second declaration
        std::string text;
    };
    std::vector<case_t> cases;
    // A valid text follows the zero length, so the refusal comes from the zero and not from
    // missing bytes.
    cases.push_back({"argument types of length 0", packet_bytes_t{}.u32(2).text("n").text("u").u32(0).text("x"),
                     failure_text("swTraceArgTypesLength", 87)});
    cases.push_back({"name longer than the data", packet_bytes_t{}.u32(2).u32(0x100).u32(0),
                     failure_text("swTraceDeclNameLength", 55)});
    // Added to a 32-bit offset this length would wrap round to a small number, so it must be
    // refused as surely as 0x100 is.
    cases.push_back({"name length 0xFFFFFFFF", packet_bytes_t{}.u32(2).u32(0xFFFFFFFF).u32(0),
                     failure_text("swTraceDeclNameLength", 55)});
    // The length claims 12 bytes, but only 4 follow.
    cases.push_back({"UI name characters past the end", packet_bytes_t{}.u32(2).text("n").u32(12).u32(0x41414141),
                     failure_text("swTraceUINameLength", 71)});
    cases.push_back({"argument names of length 0", packet_bytes_t{}.u32(2).text("n").text("u").text("p").u32(0),
                     failure_text("swTraceArgNamesLength", 105)});
    cases.push_back({"argument names length word missing", packet_bytes_t{}.u32(2).text("n").text("u").text("p").u8(1),
                     failure_text("swTraceArgNamesLength", 105)});
    // One byte is left where the 4-byte id should be; the failure is reported under the
    // name-length field.
    cases.push_back({"declaration id missing", packet_bytes_t{}.u8(2), failure_text("swTraceDeclNameLength", 55)});
    for (const auto& c : cases) {
        directory_fixture_t fixture;
        // The count promises three declarations, but the second one throws, so the third is never
        // looked for.
        auto bytes = head(8, 3);
        declaration(bytes, 1, "first", "First", "p", "x");
        bytes.data.insert(bytes.data.end(), c.bad.data.begin(), c.bad.data.end());
        EXPECT_EQ(failure_of(fixture, bytes.packet(1, 0)), c.text) << c.what;
        // A declaration is stored only after it has been read whole, so the good first one is the
        // only one present.
        ASSERT_EQ(fixture.directory.GetSwTraceMessageDeclarations().size(), 1u) << c.what;
        EXPECT_EQ(fixture.directory.GetSwTraceMessageDeclarations()[0].m_Name, "first");
        // The hand-over comes after the loop and is skipped by the exception, whereas the header
        // was filled before the loop and already holds 8.
        EXPECT_EQ(fixture.messages.GetThreadIdSize(), 0u) << c.what;
        EXPECT_EQ(fixture.directory.GetHeader()[2], 8u) << c.what;
    }
}

TEST(directory_handler, a_count_past_the_data_reads_no_further)
{
    directory_fixture_t fixture;
    // The loop could run over four billion times, but the first declaration has an id and a single
    // byte of its name length, so the first pass throws and ends it.
    auto bytes = head(8, 0xFFFFFFFF);
    bytes.u32(1).u8(0); // 12 bytes in all
    EXPECT_EQ(failure_of(fixture, bytes.packet(1, 0)), failure_text("swTraceDeclNameLength", 55));
    EXPECT_TRUE(fixture.directory.GetSwTraceMessageDeclarations().empty());
}

} // namespace
} // namespace kov::pipe
