/*
 * Checks how ids are parsed from hex text, recognised in two byte layouts, compared and ordered.
 * An id holds up to 20 bytes, either plain or as a 12-byte note header followed by a descriptor.
 * The filtered comparisons look through that header, so the same descriptor can match in both
 * forms. Empty and invalid are separate states: an empty id matches a plain one, an invalid id
 * does not equal it.
 */
#include "core/types/build_id.hpp"

#include "core/assertion_failure.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace vantor {
namespace {

build_id_t from_bytes(std::vector<std::uint8_t> bytes)
{
    // The vector ends with this call, so the helper works only if the id holds its own bytes.
    return build_id_t(std::span<const std::uint8_t>(bytes));
}

std::string printed(const build_id_t& id)
{
    std::ostringstream out;
    out << id;
    return out.str();
}

// 12-byte GNU note header (namesz 4, type 3, "GNU\0") followed by a descriptor.
std::vector<std::uint8_t> note_form(std::uint8_t declared_size, std::vector<std::uint8_t> descriptor)
{
    // declared_size stands for the whole note, header included: 12 + 4 descriptor bytes make 16.
    // It is not checked here, so a test can build a note whose size disagrees with its length.
    std::vector<std::uint8_t> bytes{declared_size, 0, 0, 0, 3, 0, 0, 0, 'G', 'N', 'U', 0};
    bytes.insert(bytes.end(), descriptor.begin(), descriptor.end());
    return bytes;
}

TEST(build_id, hex_round_trip_and_printing)
{
    // Two digits make one byte and either case is read, but output is lower case: 0A1b gives the
    // bytes 0A 1B and prints as 0x0a1b.
    const auto id = build_id_t::from_hex_string("0A1b");
    EXPECT_EQ(id.size(), 2u);
    EXPECT_EQ(id.bytes()[0], 0x0A);
    EXPECT_EQ(id.bytes()[1], 0x1B);
    EXPECT_EQ(id.to_hex_string(), "0a1b");
    EXPECT_EQ(printed(id), "0x0a1b");
    EXPECT_EQ(printed(build_id_t::from_hex_string("")), "<empty>");
    EXPECT_EQ(printed(build_id_t::invalid_id()), "<invalid>");
}

TEST(build_id, malformed_hex_text_is_rejected)
{
    struct case_t {
        std::string text;
        std::string message;
    };
    // The order of the checks shows here: 41 characters are both odd and over the limit of 40, yet
    // the odd length is reported. 42 is even and gets as far as the size check.
    const std::vector<case_t> cases{
        {std::string(41, 'a'), "(str.size() % 2) == 0"},
        {std::string(42, 'a'), "str.size() <= (max_payload_size * 2)"},
        {"0g", "Invalid hex character in build_id string"},
        {"g0", "Invalid hex character in build_id string"},
    };
    for (const auto& c : cases) {
        try {
            (void)build_id_t::from_hex_string(c.text);
            ADD_FAILURE() << c.text;
        } catch (const assertion_failure_t& e) {
            EXPECT_EQ(std::string(e.what()), c.message) << c.text;
        }
    }
    EXPECT_EQ(build_id_t::from_hex_string(std::string(40, 'F')).size(), 20u);
}

TEST(build_id, oversized_payload_is_rejected)
{
    std::vector<std::uint8_t> bytes(21);
    try {
        (void)from_bytes(bytes);
        ADD_FAILURE();
    } catch (const assertion_failure_t& e) {
        EXPECT_EQ(std::string(e.what()), "data.size() <= max_payload_size");
    }
    EXPECT_THROW((build_id_t(21, {})), assertion_failure_t);
}

TEST(build_id, note_form_detection)
{
    struct case_t {
        std::vector<std::uint8_t> bytes;
        bool note;
    };
    // An id counts as a note when its first byte, capped at 20, equals its length and the header
    // bytes it has agree with the fixed header. 0xFF with 12 + 8 bytes passes as min(255, 20) =
    // 20. {2, 1} has a matching size, but byte 1 of the header is 0.
    const std::vector<case_t> cases{
        {{}, true},
        {note_form(16, {1, 2, 3, 4}), true},
        {note_form(16, {1, 2, 3}), false}, // declared size differs from the length
        {note_form(20, {1, 2, 3, 4, 5, 6, 7, 8}), true},
        {note_form(0xFF, {1, 2, 3, 4, 5, 6, 7, 8}), true}, // capped at 20
        {{9, 0, 0, 0, 3, 0, 0, 0, 'G'}, true},             // header cut short, present bytes agree
        {{9, 0, 0, 0, 3, 0, 0, 0, 'X'}, false},
        {{5, 0, 0, 0, 4}, false}, // wrong note type
        {{1}, true},              // a 1-byte plain id that reads as its own size
        {{2, 1}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(from_bytes(c.bytes).is_gnu_note(), c.note) << printed(from_bytes(c.bytes));
    }
    EXPECT_FALSE(build_id_t::invalid_id().is_gnu_note());
}

TEST(build_id, matches_compares_the_descriptor_with_the_other_ids_prefix)
{
    // Only the four descriptor bytes are compared, so a longer id passes on its prefix and a
    // shorter one fails.
    const auto note = from_bytes(note_form(16, {0xDE, 0xAD, 0xBE, 0xEF}));
    EXPECT_TRUE(note.matches(from_bytes({0xDE, 0xAD, 0xBE, 0xEF, 0x01})));
    EXPECT_FALSE(note.matches(from_bytes({0xDE, 0xAD, 0xBE})));
    EXPECT_FALSE(note.matches(from_bytes({0xDE, 0xAD, 0xBE, 0xEE})));

    // The prefix rule does not apply to a plain id: 4 bytes against 5 is a mismatch.
    const auto plain = from_bytes({1, 2, 3, 4});
    EXPECT_TRUE(plain.matches(from_bytes({1, 2, 3, 4})));
    EXPECT_FALSE(plain.matches(from_bytes({1, 2, 3, 4, 5})));

    // With no descriptor bytes there is nothing that could differ from a valid id, but the invalid
    // id is still turned away.
    const build_id_t empty;
    EXPECT_TRUE(empty.matches(plain));
    EXPECT_FALSE(empty.matches(build_id_t::invalid_id()));
    EXPECT_TRUE(build_id_t::invalid_id().matches(build_id_t::invalid_id()));
}

TEST(build_id, equals_filtered_accepts_note_form_on_either_side)
{
    const std::vector<std::uint8_t> descriptor{1, 2, 3, 4, 5, 6, 7, 8};
    const auto note = from_bytes(note_form(20, descriptor));
    const auto plain = from_bytes(descriptor);
    EXPECT_TRUE(note.equals_filtered(plain));
    EXPECT_TRUE(plain.equals_filtered(note));
    EXPECT_TRUE(note.equals_filtered(note));
    EXPECT_TRUE(from_bytes(note_form(12, {})).equals_filtered(plain));

    std::vector<std::uint8_t> twenty(20, 0x55);
    auto other = twenty;
    // Only the last of the 20 bytes differs, so a comparison that stops short of it would be
    // caught.
    other.back() = 0x56;
    EXPECT_FALSE(from_bytes(twenty) == from_bytes(other));
    EXPECT_FALSE(from_bytes(twenty).equals_filtered(from_bytes(other)));
    EXPECT_FALSE(plain.equals_filtered(build_id_t::invalid_id()));
}

// Order goes byte by byte, an id comes before a longer one that starts with it, and the invalid id
// sorts even after 0xFF.
TEST(build_id, equality_and_order)
{
    const auto invalid = build_id_t::invalid_id();
    EXPECT_EQ(invalid, build_id_t::invalid_id());
    EXPECT_NE(invalid, build_id_t{});
    EXPECT_LT(from_bytes({0xFF}), invalid);
    EXPECT_LT(from_bytes({1, 2}), from_bytes({1, 2, 0}));
    EXPECT_LT(from_bytes({1, 2, 9}), from_bytes({1, 3}));
    EXPECT_LT(from_bytes({0x7F}), from_bytes({0x80})); // bytes compare unsigned
}

} // namespace
} // namespace vantor
